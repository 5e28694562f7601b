#include "settings/profile_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr const char kKeyPrefix[] = "SOFTWARE\\Orvane\\Lattiscreen";

// An open key that closes itself.
class OpenKey {
 public:
  OpenKey(MachineRegistry& registry, const std::string& path)
      : registry_(registry) {
    if (!path.empty() &&
        registry_.CreateKey(path.c_str(), &key_) != kRegSuccess) {
      key_ = nullptr;
    }
  }
  ~OpenKey() {
    if (key_ != nullptr) registry_.CloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  explicit operator bool() const { return key_ != nullptr; }
  MachineRegistry::Key get() const { return key_; }

 private:
  MachineRegistry& registry_;
  MachineRegistry::Key key_ = nullptr;
};

// def into buffer, cut to the buffer's capacity.
void CopyDefault(const char* def, char* buffer, uint32_t size) {
  if (size == 0) return;
  const size_t n = std::min<size_t>(std::strlen(def), size - 1);
  std::memcpy(buffer, def, n);
  buffer[n] = '\0';
}

}  // namespace

std::string ComposeProfileKeyPath(const char* file, const char* section) {
  std::string path = kKeyPrefix;
  path += '\\';
  path += file;
  path += '\\';
  path += section;
  if (path.size() > kMaxProfileKeyPath) return std::string();
  return path;
}

void ProfileStore::GetRegProfileString(const char* section, const char* key,
                                       const char* def, char* buffer,
                                       uint32_t size, const char* file) const {
  if (size == 0) return;
  OpenKey open(registry_, ComposeProfileKeyPath(file, section));
  if (!open) {
    CopyDefault(def, buffer, size);
    return;
  }
  uint32_t type = 0;
  uint32_t count = size;
  const RegStatus status = registry_.QueryValue(
      open.get(), key, &type, reinterpret_cast<uint8_t*>(buffer), &count);
  if (status != kRegSuccess || count > size) {
    CopyDefault(def, buffer, size);
    return;
  }
  const void* nul = std::memchr(buffer, '\0', count);
  if (nul == nullptr) {
    // Unterminated data: a text only when there is room for the terminator.
    if (count == size) {
      CopyDefault(def, buffer, size);
      return;
    }
    buffer[count] = '\0';
  }
  if (buffer[0] == '\0') CopyDefault(def, buffer, size);
}

std::string ProfileStore::GetRegProfileText(const char* section,
                                            const char* key, const char* def,
                                            const char* file) const {
  OpenKey open(registry_, ComposeProfileKeyPath(file, section));
  if (!open) return def;
  std::vector<uint8_t> data;
  // The value may grow between asking for its size and reading it: ask again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t type = 0;
    uint32_t count = 0;
    if (registry_.QueryValue(open.get(), key, &type, nullptr, &count) !=
        kRegSuccess) {
      return def;
    }
    data.assign(count, 0);
    const RegStatus status =
        registry_.QueryValue(open.get(), key, &type, data.data(), &count);
    if (status == kRegMoreData) continue;
    if (status != kRegSuccess) return def;
    data.resize(std::min<size_t>(count, data.size()));
    std::string text(data.begin(), data.end());
    text.resize(std::strlen(text.c_str()));  // up to the first NUL
    return text.empty() ? std::string(def) : text;
  }
  return def;
}

void ProfileStore::WriteRegProfileString(const char* section, const char* key,
                                         const char* value,
                                         const char* file) const {
  OpenKey open(registry_, ComposeProfileKeyPath(file, section));
  if (!open) return;
  const size_t length = std::strlen(value);
  if (length >= UINT32_MAX) return;
  registry_.SetValue(open.get(), key, kRegSz,
                     reinterpret_cast<const uint8_t*>(value),
                     static_cast<uint32_t>(length + 1));
}
