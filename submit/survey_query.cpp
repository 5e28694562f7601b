#include "submit/survey_query.h"

#include <cstring>

#include "submit/percent_encoding.h"

namespace {

// Capacity of each installation value read: at most 254 characters.
constexpr uint32_t kInstalledValueBytes = 255;

// The host product's name for a licensed installation, and what is sent for
// it instead of the installation values.
constexpr const char kLicensedPath[] = "Ambervault User";
constexpr const char kLicensedName[] = "Ambervault Owner";
constexpr const char kLicensedReg[] = "AV";

void AppendParameter(std::string& text, const char* name_with_separators,
                     const std::string& value) {
  text += name_with_separators;
  text += PercentEncode(value);
}

}  // namespace

std::optional<std::string> BuildSurveyQuery(const SurveyAnswers& answers,
                                            const ProfileStore& profile,
                                            WindowsVersionSource& version) {
  std::string text = "/ls/lsreg.asp?";
  AppendParameter(text, "fname=", answers.first_name);
  AppendParameter(text, "&lname=", answers.last_name);
  AppendParameter(text, "&zip=", answers.zip_code);
  AppendParameter(text, "&email=", answers.email);
  AppendParameter(text, "&country=", answers.country);
  AppendParameter(text, "&sex=", answers.sex);
  AppendParameter(text, "&age=", answers.age);

  char path[kInstalledValueBytes];
  profile.GetRegProfileString(kSectionInstalled, "Path", "Unregistered", path,
                              sizeof path, kProfileFile);
  if (std::strcmp(path, kLicensedPath) == 0) {
    AppendParameter(text, "&uname=", kLicensedName);
    AppendParameter(text, "&reg=", kLicensedReg);
  } else {
    AppendParameter(text, "&uname=", path);
    char path2[kInstalledValueBytes];
    profile.GetRegProfileString(kSectionInstalled, "Path2", "0", path2,
                                sizeof path2, kProfileFile);
    AppendParameter(text, "&reg=", path2);
  }

  text += answers.newsletter ? "&ml=1" : "&ml=0";
  text += answers.updates ? "&update=1" : "&update=0";
  text += "&ver=97";
  text += "&os=";

  uint32_t platform_id = 0;
  uint32_t major = 0;
  if (!version.QueryVersionEx(&platform_id, &major)) return std::nullopt;
  text += BuildOsTag(platform_id, major, version.QueryVersion());
  return text;
}

std::string BuildOsTag(uint32_t platform_id, uint32_t major,
                       uint32_t packed_version) {
  std::string tag;
  if (platform_id == kVerPlatformWin32Nt && major == 4) tag += "NT4";
  if (major > 4) tag += "2000";
  const uint32_t packed_major = packed_version & 0xFF;
  const uint32_t packed_minor = (packed_version >> 8) & 0xFF;
  if ((packed_version & 0x80000000u) != 0 && packed_major >= 4) {
    tag += packed_minor >= 10 ? "98" : "95";
  }
  return tag;
}
