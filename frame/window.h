#pragma once
// A window the program handles messages for. Borrows its HWND: the window's
// own life (a dialog's, say) is the platform's to end.

#include <windows.h>

#include "frame/cmd_target.h"

class CWnd : public CCmdTarget {
 public:
  HWND GetSafeHwnd() const { return m_hWnd; }

  HWND m_hWnd = nullptr;
};
