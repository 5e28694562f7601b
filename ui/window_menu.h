#pragma once
// The states of a window menu's items as the platform sets them for a
// window's styles whenever it opens the menu from the caption. A menu the
// program tracks itself gets no such update (TPM_NONOTIFY), so the form sets
// them before tracking: a fixed-size modal form offers no Size, Minimize or
// Maximize. Portable: styles and commands are the platform's numbers.

#include <array>
#include <cstdint>

// The window and class style bits the states depend on.
constexpr uint32_t kStyleMaximizeBox = 0x00010000;  // WS_MAXIMIZEBOX
constexpr uint32_t kStyleMinimizeBox = 0x00020000;  // WS_MINIMIZEBOX
constexpr uint32_t kStyleThickFrame = 0x00040000;   // WS_THICKFRAME
constexpr uint32_t kStyleMaximized = 0x01000000;    // WS_MAXIMIZE
constexpr uint32_t kStyleMinimized = 0x20000000;    // WS_MINIMIZE
constexpr uint32_t kClassStyleNoClose = 0x0200;     // CS_NOCLOSE

// The window-menu commands.
constexpr uint32_t kCommandSize = 0xF000;      // SC_SIZE
constexpr uint32_t kCommandMove = 0xF010;      // SC_MOVE
constexpr uint32_t kCommandMinimize = 0xF020;  // SC_MINIMIZE
constexpr uint32_t kCommandMaximize = 0xF030;  // SC_MAXIMIZE
constexpr uint32_t kCommandClose = 0xF060;     // SC_CLOSE
constexpr uint32_t kCommandRestore = 0xF120;   // SC_RESTORE

enum class MenuItemState {
  kEnabled,
  kGrayed,
  kUnchanged,  // left as the menu holds it
};

struct WindowMenuItem {
  uint32_t command;
  MenuItemState state;
};

// Restore, Move, Size, Minimize, Maximize and Close, in that order, for a
// window of these styles: Restore only when minimised or maximised; Move
// unless maximised; Size only with a sizing frame and neither minimised nor
// maximised; Minimize and Maximize only with their caption box and not
// already so; Close grayed for a class without a close command, else left
// as it is.
std::array<WindowMenuItem, 6> WindowMenuStates(uint32_t style,
                                               uint32_t class_style);
