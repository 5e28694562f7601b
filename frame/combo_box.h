#pragma once
// A borrowed combo box control: each call is one message to it.

#include <windows.h>

#include <string>

class CComboBox {
 public:
  void Attach(HWND control) { m_hWnd = control; }
  HWND GetSafeHwnd() const { return m_hWnd; }

  int GetCount() const { return Send(CB_GETCOUNT, 0, 0); }
  int GetCurSel() const { return Send(CB_GETCURSEL, 0, 0); }
  int SetCurSel(int index) { return Send(CB_SETCURSEL, index, 0); }
  int AddString(const char* text) {
    return Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  // The item's text into buffer (size bytes, terminator included); "" when
  // the index is invalid or the text does not fit. Returns the length, or
  // CB_ERR.
  int GetLBText(int index, char* buffer, int size) const;

 private:
  int Send(UINT message, WPARAM wparam, LPARAM lparam) const {
    return static_cast<int>(SendMessageA(m_hWnd, message, wparam, lparam));
  }

  HWND m_hWnd = nullptr;
};
