#pragma once
// INI-shaped settings kept in the registry: file and section are two key
// levels below "SOFTWARE\Orvane\Lattiscreen", each profile key is a REG_SZ
// value. The store is silent: nothing it does reports a failure; a value that
// cannot be read reads as the default, and a failed write goes unnoticed.

#include <cstdint>
#include <string>

#include "settings/machine_registry.h"

// The file and sections every caller uses.
constexpr const char* kProfileFile = "LS5.ini";
constexpr const char* kSectionShimmer = "LSShimmer";
constexpr const char* kSectionInstalled = "INSTALLED";

class ProfileStore {
 public:
  // Borrows registry for the store's lifetime.
  explicit ProfileStore(MachineRegistry& registry) : registry_(registry) {}

  // Copies the stored text into buffer (size bytes, terminator included), or
  // def when the key cannot be opened, the value is absent or empty, or it
  // does not fit in size - 1 characters. A read creates the section key when
  // it is missing. buffer is always NUL-terminated when size > 0, and nothing
  // is written past buffer[size - 1].
  void GetRegProfileString(const char* section, const char* key,
                           const char* def, char* buffer, uint32_t size,
                           const char* file) const;

  // The same rules without a capacity: the stored text whole, however long.
  std::string GetRegProfileText(const char* section, const char* key,
                                const char* def, const char* file) const;

  // Stores value whole as REG_SZ (its bytes and one NUL), creating missing
  // key levels. Nothing is stored when the key cannot be opened.
  void WriteRegProfileString(const char* section, const char* key,
                             const char* value, const char* file) const;

 private:
  MachineRegistry& registry_;
};

// The longest key path the store composes; a longer one counts as a key that
// cannot be opened.
constexpr size_t kMaxProfileKeyPath = 255;

// "SOFTWARE\Orvane\Lattiscreen\<file>\<section>", or "" when that would be
// longer than kMaxProfileKeyPath.
std::string ComposeProfileKeyPath(const char* file, const char* section);
