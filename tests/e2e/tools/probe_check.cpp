// Runs the connectivity probe exactly as the form does (the program's Windows
// platform and the machine's profile store) and prints "true" or "false".
//
//   probe_check [host]
//
// host defaults to the registration server's host name of the build; the
// port is the registration server's. Exit status 0 with an answer, 3 when
// the socket class raised its resource failure ("resource failure"
// printed). The probe's duration goes to stderr.

#include <windows.h>

#include <cstdio>

#include "frame/exceptions.h"
#include "submit/server_host.h"
#include "submit/win32_probe_platform.h"

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : kRegistrationServerHost;
  const DWORD start = GetTickCount();
  try {
    const bool available = ProbeWithWindows(host, kRegistrationServerPort);
    std::printf("%s\n", available ? "true" : "false");
    std::fprintf(stderr, "probe of %s took %lu ms\n", host,
                 static_cast<unsigned long>(GetTickCount() - start));
    return 0;
  } catch (const CResourceException&) {
    std::printf("resource failure\n");
    return 3;
  }
}
