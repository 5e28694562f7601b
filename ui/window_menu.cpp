#include "ui/window_menu.h"

namespace {

MenuItemState Enabled(bool enabled) {
  return enabled ? MenuItemState::kEnabled : MenuItemState::kGrayed;
}

}  // namespace

std::array<WindowMenuItem, 6> WindowMenuStates(uint32_t style,
                                               uint32_t class_style) {
  const bool minimised = (style & kStyleMinimized) != 0;
  const bool maximised = (style & kStyleMaximized) != 0;
  const bool sizing_frame = (style & kStyleThickFrame) != 0;
  return {{
      {kCommandRestore, Enabled(minimised || maximised)},
      {kCommandMove, Enabled(!maximised)},
      {kCommandSize, Enabled(sizing_frame && !minimised && !maximised)},
      {kCommandMinimize,
       Enabled((style & kStyleMinimizeBox) != 0 && !minimised)},
      {kCommandMaximize,
       Enabled((style & kStyleMaximizeBox) != 0 && !maximised)},
      {kCommandClose, (class_style & kClassStyleNoClose) != 0
                          ? MenuItemState::kGrayed
                          : MenuItemState::kUnchanged},
  }};
}
