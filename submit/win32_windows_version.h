#pragma once
// The Windows version queries of kernel32, for the operating-system tag.

#include <cstdint>

#include "submit/survey_query.h"

class Win32WindowsVersion : public WindowsVersionSource {
 public:
  // GetVersionExA into a zero-filled OSVERSIONINFOA whose size field is 148.
  // On failure keeps GetLastError() of that call in last_error().
  bool QueryVersionEx(uint32_t* platform_id, uint32_t* major) override;
  // GetVersion. Cannot fail.
  uint32_t QueryVersion() override;

  // The Windows error code of the last failed QueryVersionEx; 0 after a
  // successful one.
  uint32_t last_error() const { return last_error_; }

 private:
  uint32_t last_error_ = 0;
};
