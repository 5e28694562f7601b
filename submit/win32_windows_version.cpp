#include "submit/win32_windows_version.h"

#include <windows.h>

static_assert(sizeof(OSVERSIONINFOA) == 148,
              "the version record is the 148-byte OSVERSIONINFOA");
static_assert(kVerPlatformWin32s == VER_PLATFORM_WIN32s &&
              kVerPlatformWin32Windows == VER_PLATFORM_WIN32_WINDOWS &&
              kVerPlatformWin32Nt == VER_PLATFORM_WIN32_NT);

bool Win32WindowsVersion::QueryVersionEx(uint32_t* platform_id,
                                         uint32_t* major) {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = 148;
  if (!GetVersionExA(&info)) {
    last_error_ = GetLastError();
    return false;
  }
  last_error_ = 0;
  *platform_id = info.dwPlatformId;
  *major = info.dwMajorVersion;
  return true;
}

uint32_t Win32WindowsVersion::QueryVersion() { return GetVersion(); }
