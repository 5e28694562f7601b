#include "submit/probe.h"

#include <cstring>

namespace {

// "EnableAutodial" switched to zero for the life of the object when it was
// on, and put back as it was read (type, size and bytes) when the object
// ends; the key is closed after that.
class AutodialSwitchedOff {
 public:
  explicit AutodialSwitchedOff(ProbePlatform& platform) : platform_(platform) {
    opened_ = platform_.OpenUserKey(kAutodialKeyPath, &key_) == kRegSuccess;
    if (!opened_) return;
    uint32_t size = sizeof(field_);
    if (platform_.QueryValue(key_, kAutodialValueName, &type_, field_,
                             &size) != kRegSuccess) {
      return;
    }
    // The field holds zeros past what was read; a reported size beyond the
    // field would be a platform fault, and is left alone.
    if (size > sizeof(field_)) return;
    static const uint8_t kZero[sizeof(field_)] = {};
    if (std::memcmp(field_, kZero, sizeof(field_)) == 0) return;
    size_ = size;
    platform_.SetValue(key_, kAutodialValueName, type_, kZero, size_);
    switched_ = true;
  }

  ~AutodialSwitchedOff() {
    if (switched_) {
      platform_.SetValue(key_, kAutodialValueName, type_, field_, size_);
    }
    if (opened_) platform_.CloseKey(key_);
  }

  AutodialSwitchedOff(const AutodialSwitchedOff&) = delete;
  AutodialSwitchedOff& operator=(const AutodialSwitchedOff&) = delete;

 private:
  ProbePlatform& platform_;
  ProbePlatform::Key key_ = nullptr;
  bool opened_ = false;
  bool switched_ = false;
  uint32_t type_ = 0;
  uint32_t size_ = 0;
  uint8_t field_[4] = {};  // a double word, zero before the read
};

}  // namespace

bool ProbeInternet(const ProbeTarget& target, ProbePlatform& platform,
                   const ProfileStore& profile) {
  char setting[kConnectionSettingBytes] = {};
  profile.GetRegProfileString(kSectionShimmer, kConnectionSettingKey,
                              kConnectionSettingDefault, setting,
                              sizeof(setting), kProfileFile);
  if (setting[0] == 'O') return false;
  if (setting[0] == 'L') return true;

  // A layer that did not start shows as a socket that cannot be created.
  platform.StartSocketLayer();

  // Declared before the setting is switched, so that it is closed last, on
  // an error's way out as well.
  std::unique_ptr<ProbeSocket> socket;
  bool answer = true;
  {
    AutodialSwitchedOff autodial(platform);
    socket = platform.CreateSocket();
    if (!socket) {
      answer = false;
    } else if (!socket->Connect(target.host, target.port)) {
      socket->Close();
      answer = false;
    }
  }  // the setting is put back and its key closed here
  if (socket) socket->Close();
  return answer;
}
