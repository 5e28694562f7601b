// Registry faults under the settings the program reads: values of a type
// other than REG_SZ, values of every size around the readers' capacities,
// data without a terminator, and keys that cannot be opened. The values are
// read the way their callers read them: "INET", "Path" and "Path2" into
// 255-byte buffers, the pending request "Registered3" whole (start-up keeps
// no capacity for it). The type is never examined; a value that does not fit
// its reader's capacity reads as the default; unterminated data reads as the
// same text as terminated data; nothing is read or written past a buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/profile_store.h"
#include "submit/delivery.h"
#include "submit/survey_query.h"
#include "tests/unit/fake_internet.h"
#include "tests/unit/fake_registry.h"

namespace {

// Value types another writer may leave (REG_DWORD is in machine_registry.h).
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegMultiSz = 7;

constexpr char kSentinel = static_cast<char>(0xbd);
constexpr size_t kGuardBytes = 16;

// A value as its caller reads it. capacity 0: the whole-text reader.
struct Reader {
  const char* name;
  const char* section;
  const char* path;
  const char* def;
  uint32_t capacity;
};

const Reader kReaders[] = {
    {"INET", "LSShimmer", kShimmerPath, "0", 255},                // the probe
    {"Path", "INSTALLED", kInstalledPath, "Unregistered", 255},   // the query
    {"Path2", "INSTALLED", kInstalledPath, "0", 255},             // the query
    {"Registered3", "LSShimmer", kShimmerPath, "", 0},            // start-up
};

// n bytes of a pattern that shows a cut or a shift: "abc...zabc...".
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Length and the first bytes: enough to tell texts of any size apart.
std::string Describe(const std::string& text) {
  std::string shown = text.substr(0, 24);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return std::to_string(text.size()) + " chars \"" + shown +
         (text.size() > 24 ? "...\"" : "\"");
}

// Reads through r's reader. A capacity-bound read goes once into a buffer
// followed by sentinel bytes, which must stay untouched, and once into a
// heap block of exactly the capacity, so that the address sanitizer sees any
// access past it; both give the same terminated text.
std::string Read(FakeRegistry& registry, const Reader& r) {
  ProfileStore store(registry);
  if (r.capacity == 0) {
    return store.GetRegProfileText(r.section, r.name, r.def, kProfileFile);
  }
  std::vector<char> guarded(r.capacity + kGuardBytes, kSentinel);
  store.GetRegProfileString(r.section, r.name, r.def, guarded.data(),
                            r.capacity, kProfileFile);
  for (size_t i = r.capacity; i < guarded.size(); ++i) {
    EXPECT_EQ(guarded[i], kSentinel)
        << r.name << ": byte " << i << " past the capacity " << r.capacity
        << " was written";
  }
  EXPECT_NE(std::memchr(guarded.data(), '\0', r.capacity), nullptr)
      << r.name << ": result not terminated within " << r.capacity;

  std::unique_ptr<char[]> exact(new char[r.capacity]);
  store.GetRegProfileString(r.section, r.name, r.def, exact.get(), r.capacity,
                            kProfileFile);
  const std::string text(guarded.data(),
                         strnlen(guarded.data(), r.capacity));
  EXPECT_EQ(std::string(exact.get(), strnlen(exact.get(), r.capacity)), text)
      << r.name << ": the two reads differ";
  EXPECT_EQ(registry.open_handles, 0) << r.name << ": a key was left open";
  return text;
}

// Stored values of every size. The data is `bytes` bytes long: terminated,
// it is bytes - 1 pattern characters and a NUL; unterminated, bytes pattern
// characters. Each column is the length of the text read, or kDefault.
constexpr long kDefault = -1;
struct SizeRow {
  size_t bytes;
  long at255_terminated;
  long at255_unterminated;
  long whole_terminated;
  long whole_unterminated;
};

const SizeRow kSizes[] = {
    // no data at all: nothing to read
    {0, kDefault, kDefault, kDefault, kDefault},
    // a lone NUL is the empty text; one unterminated byte is a text
    {1, kDefault, 1, kDefault, 1},
    // fits a 255-byte buffer either way
    {254, 253, 254, 253, 254},
    // 254 characters and a NUL fill it exactly; unterminated 255 bytes
    // leave no room for the terminator
    {255, 254, kDefault, 254, 255},
    // one byte more than the buffer
    {256, kDefault, kDefault, 255, 256},
    // around the 1024 bytes a fixed pending-request buffer would hold, and
    // far beyond: the whole-text reader takes them all
    {1023, kDefault, kDefault, 1022, 1023},
    {1024, kDefault, kDefault, 1023, 1024},
    {4096, kDefault, kDefault, 4095, 4096},
    {100000, kDefault, kDefault, 99999, 100000},
};

struct TypeCase {
  const char* what;
  uint32_t type;
};

const TypeCase kTypes[] = {
    {"REG_SZ", kRegSz},           {"REG_EXPAND_SZ", kRegExpandSz},
    {"REG_BINARY", kRegBinary},   {"REG_DWORD", kRegDword},
    {"REG_MULTI_SZ", kRegMultiSz},
};

TEST(ProfileStoreFaults, EverySizeAndTypeReadsByTheCapacityRule) {
  for (const Reader& r : kReaders) {
    for (const TypeCase& t : kTypes) {
      for (const SizeRow& row : kSizes) {
        for (const bool terminated : {true, false}) {
          const long expected_length =
              r.capacity == 0
                  ? (terminated ? row.whole_terminated : row.whole_unterminated)
                  : (terminated ? row.at255_terminated
                                : row.at255_unterminated);
          std::string data = Pattern(row.bytes);
          if (terminated && row.bytes > 0) data.back() = '\0';
          FakeRegistry registry;
          registry.PutRaw(r.path, r.name, data, t.type);

          const std::string got = Read(registry, r);
          const std::string expected = expected_length == kDefault
                                           ? std::string(r.def)
                                           : Pattern(expected_length);
          EXPECT_TRUE(got == expected)
              << r.name << " as " << t.what << ", " << row.bytes << " bytes "
              << (terminated ? "terminated" : "unterminated") << ": got "
              << Describe(got) << ", expected " << Describe(expected);
        }
      }
    }
  }
}

// Data of other types as their writers lay it out: the bytes are taken as
// text up to the first NUL, never converted or expanded.
TEST(ProfileStoreFaults, TypedDataReadsAsItsBytes) {
  struct Case {
    const char* what;
    const char* value;  // one of kReaders
    uint32_t type;
    std::string data;
    std::string expected;
  } cases[] = {
      // a DWORD is four little-endian bytes: 0x4C is "L", "connected"
      {"DWORD 'L'", "INET", kRegDword, std::string("L\0\0\0", 4), "L"},
      // a DWORD 1 is the control byte 0x01, which is not 'O' or 'L'
      {"DWORD 1", "INET", kRegDword, std::string("\x01\0\0\0", 4), "\x01"},
      // a DWORD 0 starts with NUL: the empty text, so the default
      {"DWORD 0", "INET", kRegDword, std::string(4, '\0'), "0"},
      // a multi-string reads as its first string
      {"MULTI_SZ", "INET", kRegMultiSz, std::string("O\0L\0\0", 5), "O"},
      {"MULTI_SZ empty first", "Path", kRegMultiSz,
       std::string("\0Second\0\0", 9), "Unregistered"},
      // no environment expansion
      {"EXPAND_SZ", "Path", kRegExpandSz, std::string("%USERPROFILE%\\x\0", 16),
       "%USERPROFILE%\\x"},
      // binary without a terminator: the same text as with one
      {"BINARY text", "Path2", kRegBinary, "SN-1234", "SN-1234"},
      {"BINARY high bytes", "Path2", kRegBinary, "\xff\xfe\x80", "\xff\xfe\x80"},
      {"BINARY request", "Registered3", kRegBinary,
       "/ls/lsreg.asp?fname=A&lname=B", "/ls/lsreg.asp?fname=A&lname=B"},
      {"MULTI_SZ request", "Registered3", kRegMultiSz,
       std::string("/ls/a\0/ls/b\0\0", 13), "/ls/a"},
      {"DWORD request", "Registered3", kRegDword, std::string("\x2f\0\0\0", 4),
       "/"},
  };
  for (const Case& c : cases) {
    const Reader* reader = nullptr;
    for (const Reader& r : kReaders)
      if (std::strcmp(r.name, c.value) == 0) reader = &r;
    ASSERT_NE(reader, nullptr) << c.value;
    FakeRegistry registry;
    registry.PutRaw(reader->path, reader->name, c.data, c.type);
    EXPECT_EQ(Read(registry, *reader), c.expected) << c.what;
  }
}

// Windows readings of an XP system; the tag is "2000".
class XpVersion : public WindowsVersionSource {
 public:
  bool QueryVersionEx(uint32_t* platform, uint32_t* major) override {
    *platform = kVerPlatformWin32Nt;
    *major = 5;
    return true;
  }
  uint32_t QueryVersion() override { return 0x0A280105; }
};

SurveyAnswers SomeAnswers() {
  SurveyAnswers a;
  a.first_name = "A";
  a.last_name = "B";
  a.email = "c";
  a.zip_code = "1";
  a.country = "Other";
  a.sex = "Male";
  return a;
}

// The "&uname=...&reg=..." part of the request built over registry.
std::string InstallationPart(FakeRegistry& registry) {
  ProfileStore profile(registry);
  XpVersion version;
  const std::optional<std::string> request =
      BuildSurveyQuery(SomeAnswers(), profile, version);
  EXPECT_TRUE(request.has_value());
  if (!request) return "";
  const size_t from = request->find("&uname=");
  const size_t to = request->find("&ml=");
  EXPECT_NE(from, std::string::npos) << *request;
  EXPECT_NE(to, std::string::npos) << *request;
  EXPECT_EQ(registry.open_handles, 0);
  return request->substr(from, to - from);
}

// The installation values as the request carries them: the query builder's
// own buffers hold 254 characters, whatever the type of the value.
TEST(ProfileStoreFaults, InstallationValuesInTheRequest) {
  const std::string p254 = std::string(254, 'p');
  const std::string q254 = std::string(254, 'q');
  struct Case {
    const char* what;
    std::string path;
    uint32_t path_type;
    std::string path2;
    uint32_t path2_type;
    std::string expected;
  } cases[] = {
      {"254 characters, terminated", p254 + '\0', kRegSz, q254 + '\0', kRegSz,
       "&uname=" + p254 + "&reg=" + q254},
      {"254 bytes, unterminated binary", p254, kRegBinary, q254, kRegBinary,
       "&uname=" + p254 + "&reg=" + q254},
      {"255 characters: defaults", std::string(255, 'p') + '\0', kRegSz,
       std::string(255, 'q') + '\0', kRegSz, "&uname=Unregistered&reg=0"},
      {"255 bytes unterminated: defaults", std::string(255, 'p'), kRegBinary,
       std::string(255, 'q'), kRegExpandSz, "&uname=Unregistered&reg=0"},
      {"100,000 bytes: defaults", std::string(100000, 'p'), kRegMultiSz,
       std::string(100000, 'q'), kRegDword, "&uname=Unregistered&reg=0"},
      // an unterminated licensed name is the licensed name
      {"licensed name as binary", "Ambervault User", kRegBinary, "ignored",
       kRegSz, "&uname=Ambervault%20Owner&reg=AV"},
      {"DWORD values", std::string("\x07\0\0\0", 4), kRegDword,
       std::string("9\0\0\0", 4), kRegDword, "&uname=%07&reg=9"},
  };
  for (const Case& c : cases) {
    FakeRegistry registry;
    registry.PutRaw(kInstalledPath, "Path", c.path, c.path_type);
    registry.PutRaw(kInstalledPath, "Path2", c.path2, c.path2_type);
    const std::string part = InstallationPart(registry);
    EXPECT_TRUE(part == c.expected)
        << c.what << ": got " << Describe(part) << ", expected "
        << Describe(c.expected);
  }
}

// A key that cannot be opened: every read gives the default, every write
// stores nothing, and the caller goes on.
TEST(ProfileStoreFaults, KeysThatCannotBeOpened) {
  struct Case {
    const char* what;
    const char* refused;
  } cases[] = {
      {"program's section", kShimmerPath},
      {"installation section", kInstalledPath},
  };
  for (const Case& c : cases) {
    FakeRegistry registry;
    registry.PutText(kShimmerPath, "INET", "L");
    registry.PutText(kShimmerPath, "Registered3", "/ls/lsreg.asp?x=1");
    registry.PutText(kInstalledPath, "Path", "Jane");
    registry.PutText(kInstalledPath, "Path2", "SN-1");
    registry.refused.insert(c.refused);
    for (const Reader& r : kReaders) {
      const bool refused = std::strcmp(r.path, c.refused) == 0;
      const std::string got = Read(registry, r);
      if (refused) {
        EXPECT_EQ(got, r.def) << c.what << ": " << r.name;
      } else {
        EXPECT_NE(got, r.def) << c.what << ": " << r.name;
      }
    }
    const std::string part = InstallationPart(registry);
    EXPECT_EQ(part, std::strcmp(c.refused, kInstalledPath) == 0
                        ? "&uname=Unregistered&reg=0"
                        : "&uname=Jane&reg=SN-1")
        << c.what;
  }
}

// Delivery with the program's section refused: the request is still sent,
// and neither the pending request nor the result is stored.
TEST(ProfileStoreFaults, DeliveryGoesOnWhenItsKeyCannotBeOpened) {
  InternetScript script;
  script.body = "K7QX$";
  FakeInternet internet(script);
  FakeRegistry registry;
  registry.refused.insert(kShimmerPath);
  ProfileStore profile(registry);
  DeliverSurveyRequest("/ls/lsreg.asp?fname=A", true,
                       DeliveryTarget{"register.test", 80}, internet, profile);
  bool sent = false;
  for (const std::string& line : internet.log) sent |= line == "send";
  EXPECT_TRUE(sent) << "the request was not sent";
  EXPECT_EQ(registry.sets, 0);
  EXPECT_FALSE(registry.Has(kShimmerPath, "Registered3"));
  EXPECT_FALSE(registry.Has(kShimmerPath, "Registered"));
  EXPECT_TRUE(internet.messages.empty()) << internet.messages.front();
  EXPECT_EQ(registry.open_handles, 0);
}

}  // namespace
