// The profile store's read rules over arbitrary stored bytes, value types
// and reader capacities: the text is the stored data up to its first NUL;
// data that does not fit the capacity with a terminator, an empty text, an
// absent value and a key that cannot be opened all read as the default (cut
// to the capacity); the type is never examined; nothing is read or written
// outside the caller's buffer (it is exactly `size` bytes of heap here); and
// every key opened is closed. The whole-text reader and a write followed by
// a read keep the same rules.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "settings/profile_store.h"
#include "tests/unit/fake_registry.h"

namespace {

constexpr char kSentinel = static_cast<char>(0xbd);

std::string CutDefault(const std::string& def, uint32_t size) {
  return def.substr(0, size - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t how = in.ConsumeIntegral<uint8_t>();
  const bool refused = (how & 0x01) != 0;
  const bool absent = (how & 0x02) != 0;
  const bool capacity_near_data = (how & 0x04) != 0;
  const uint32_t repeat =
      (how & 0x08) ? in.ConsumeIntegralInRange<uint32_t>(1, 256) : 1;
  // Section names up to 240 characters: some key paths are too long to open.
  const std::string section(in.ConsumeIntegralInRange<size_t>(1, 240), 'S');
  const uint32_t type = in.ConsumeIntegral<uint32_t>();
  const int delta = in.ConsumeIntegralInRange<int>(-3, 3);
  const uint32_t free_capacity = in.ConsumeIntegralInRange<uint32_t>(0, 1 << 18);
  // The default as a C string: up to its first NUL.
  std::string def = in.ConsumeRandomLengthString(64);
  def = def.substr(0, def.find('\0'));
  const std::string piece = in.ConsumeRemainingBytesAsString();
  std::string stored;
  for (uint32_t i = 0; i < repeat; ++i) stored += piece;

  const int64_t near = static_cast<int64_t>(stored.size()) + delta;
  const uint32_t capacity =
      capacity_near_data ? static_cast<uint32_t>(near < 0 ? 0 : near)
                         : free_capacity;

  const std::string path = ComposeProfileKeyPath("LS5.ini", section.c_str());
  const bool openable = !path.empty() && !refused;
  FakeRegistry registry;
  if (refused && !path.empty()) registry.refused.insert(path);
  if (!absent && !path.empty()) registry.PutRaw(path, "Value", stored, type);
  ProfileStore store(registry);

  // What the rules say, worked out without the code under test.
  const std::string text = stored.substr(0, stored.find('\0'));
  const bool terminated = text.size() < stored.size();
  const bool fits = terminated ? stored.size() <= capacity
                               : stored.size() < capacity;
  const bool usable = openable && !absent && !text.empty();
  const std::string expected =
      capacity == 0 ? std::string()
                    : (usable && fits ? text : CutDefault(def, capacity));

  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::memset(buffer.get(), kSentinel, capacity);
  store.GetRegProfileString(section.c_str(), "Value", def.c_str(),
                            buffer.get(), capacity, "LS5.ini");
  if (capacity == 0) {
    FUZZ_CHECK(registry.creates == 0,
               "a read with no capacity opened a key");
  } else {
    const void* nul = std::memchr(buffer.get(), '\0', capacity);
    FUZZ_CHECK(nul != nullptr, "result not terminated within " +
                                   std::to_string(capacity) + " bytes");
    FUZZ_CHECK_TEXT_EQ(std::string(buffer.get()), expected);
  }
  FUZZ_CHECK(registry.open_handles == 0,
             std::to_string(registry.open_handles) + " keys left open");

  // The reader without a capacity: the whole text, or the default.
  const std::string whole =
      store.GetRegProfileText(section.c_str(), "Value", def.c_str(), "LS5.ini");
  FUZZ_CHECK_TEXT_EQ(whole, usable ? text : def);
  FUZZ_CHECK(registry.open_handles == 0,
             std::to_string(registry.open_handles) + " keys left open");

  // A write stores the text whole as REG_SZ with one terminator, and reads
  // back the same, when the key can be opened; else nothing is stored.
  const int sets_before = registry.sets;
  store.WriteRegProfileString(section.c_str(), "Written", text.c_str(),
                              "LS5.ini");
  FUZZ_CHECK(registry.sets == sets_before + (openable ? 1 : 0),
             "writes made: " + std::to_string(registry.sets - sets_before));
  if (openable) {
    FUZZ_CHECK_TEXT_EQ(registry.Raw(path, "Written"), text + std::string(1, '\0'));
    FUZZ_CHECK(registry.keys[path]["Written"].type == kRegSz,
               "written type " + std::to_string(registry.keys[path]["Written"].type));
  }
  FUZZ_CHECK_TEXT_EQ(store.GetRegProfileText(section.c_str(), "Written",
                                             def.c_str(), "LS5.ini"),
                     openable && !text.empty() ? text : def);
  FUZZ_CHECK(registry.open_handles == 0,
             std::to_string(registry.open_handles) + " keys left open");
  return 0;
}
