// The form's connectivity probe: the registration server on its port, through
// the program's Windows platform.

#include "submit/server_host.h"
#include "submit/win32_probe_platform.h"
#include "ui/user_info_dialog.h"

bool CUserInfoDialog::IsInternetAvailable() {
  return ProbeWithWindows(kRegistrationServerHost, kRegistrationServerPort);
}
