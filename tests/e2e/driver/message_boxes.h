#pragma once
// What makes a top-level window a message box, shared by the message box and
// icon commands.

#include <windows.h>

// The id of a message box's text control.
constexpr int kMessageBoxTextId = 0xFFFF;

// True for a dialog (class "#32770") that has a static text control with id
// 0xFFFF: the layout of a system message box.
bool IsMessageBox(HWND window);
// The message box's icon control (a static with SS_ICON), or null.
HWND IconControlOf(HWND message_box);
