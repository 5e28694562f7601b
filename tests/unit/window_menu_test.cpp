#include "ui/window_menu.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t kPopup = 0x80000000;        // WS_POPUP
constexpr uint32_t kCaption = 0x00C00000;      // WS_CAPTION
constexpr uint32_t kSysMenu = 0x00080000;      // WS_SYSMENU
constexpr uint32_t kModalFrame = 0x80;         // DS_MODALFRAME
constexpr uint32_t kVisible = 0x10000000;      // WS_VISIBLE
// The form's template: no sizing frame, no minimise or maximise box.
constexpr uint32_t kForm = kPopup | kVisible | kCaption | kModalFrame;
constexpr uint32_t kBoxes = kStyleMinimizeBox | kStyleMaximizeBox;
constexpr uint32_t kOverlapped = kCaption | kSysMenu | kStyleThickFrame |
                                 kBoxes;

// The states as letters, in the order Restore, Move, Size, Minimize,
// Maximize, Close: E enabled, G grayed, - unchanged.
std::string Letters(uint32_t style, uint32_t class_style) {
  std::string letters;
  for (const WindowMenuItem& item : WindowMenuStates(style, class_style)) {
    letters += item.state == MenuItemState::kEnabled  ? 'E'
               : item.state == MenuItemState::kGrayed ? 'G'
                                                      : '-';
  }
  return letters;
}

TEST(WindowMenuStates, FollowTheWindowsStyles) {
  struct Case {
    const char* what;
    uint32_t style;
    uint32_t class_style;
    const char* states;  // Restore Move Size Minimize Maximize Close
  } cases[] = {
      // the form: only Move and Close are offered
      {"the form", kForm, 0, "GEGGG-"},
      {"the form, minimised", kForm | kStyleMinimized, 0, "EEGGG-"},
      {"the form, maximised", kForm | kStyleMaximized, 0, "EGGGG-"},
      {"sizing frame only", kForm | kStyleThickFrame, 0, "GEEGG-"},
      {"minimise box only", kForm | kStyleMinimizeBox, 0, "GEGEG-"},
      {"maximise box only", kForm | kStyleMaximizeBox, 0, "GEGGE-"},
      // an ordinary top-level window
      {"overlapped window", kOverlapped, 0, "GEEEE-"},
      {"overlapped, minimised", kOverlapped | kStyleMinimized, 0, "EEGGE-"},
      {"overlapped, maximised", kOverlapped | kStyleMaximized, 0, "EGGEG-"},
      // a class without a close command
      {"class without close", kForm, kClassStyleNoClose, "GEGGGG"},
      {"other class styles", kForm, 0x0008 | 0x0003, "GEGGG-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Letters(c.style, c.class_style), c.states) << c.what;
  }
}

TEST(WindowMenuStates, NameTheWindowMenuCommands) {
  const auto items = WindowMenuStates(kForm, 0);
  const uint32_t commands[] = {0xF120, 0xF010, 0xF000, 0xF020, 0xF030,
                               0xF060};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].command, commands[i]) << i;
  }
}

}  // namespace
