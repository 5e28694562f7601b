// Reports what the program's Windows version binding sees on this system:
//   platform=<id> major=<n> version=0x<packed word>
//   tag=<operating-system tag>
//   request=<request text for empty answers, with this machine's profile>
// Exits 0, or 1 (with the Windows error code on stderr) when the extended
// version query fails.

#include <cstdio>
#include <string>

#include "settings/win32_machine_registry.h"
#include "submit/survey_query.h"
#include "submit/win32_windows_version.h"

int main() {
  Win32WindowsVersion version;
  uint32_t platform_id = 0;
  uint32_t major = 0;
  if (!version.QueryVersionEx(&platform_id, &major)) {
    std::fprintf(stderr, "GetVersionExA failed: error %lu\n",
                 static_cast<unsigned long>(version.last_error()));
    return 1;
  }
  const uint32_t packed = version.QueryVersion();
  std::printf("platform=%lu major=%lu version=0x%08lX\n",
              static_cast<unsigned long>(platform_id),
              static_cast<unsigned long>(major),
              static_cast<unsigned long>(packed));
  std::printf("tag=%s\n", BuildOsTag(platform_id, major, packed).c_str());

  const std::optional<std::string> request =
      BuildSurveyQuery(SurveyAnswers{}, MachineProfile(), version);
  if (!request) {
    std::fprintf(stderr, "request not built: error %lu\n",
                 static_cast<unsigned long>(version.last_error()));
    return 1;
  }
  std::printf("request=%s\n", request->c_str());
  std::fflush(stdout);
  return 0;
}
