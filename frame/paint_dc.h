#pragma once
// A paint device context for one WM_PAINT: BeginPaint now, EndPaint at the
// end of the scope.

#include <windows.h>

class CPaintDC {
 public:
  explicit CPaintDC(HWND window) : window_(window) {
    dc_ = BeginPaint(window_, &paint_);
  }
  ~CPaintDC() { EndPaint(window_, &paint_); }
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;

  HDC get() const { return dc_; }

 private:
  HWND window_;
  PAINTSTRUCT paint_ = {};
  HDC dc_ = nullptr;
};
