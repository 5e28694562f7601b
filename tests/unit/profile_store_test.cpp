#include "settings/profile_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/fake_registry.h"

namespace {

constexpr char kSentinel = static_cast<char>(0xbd);

// A read into a buffer of `size` bytes followed by sentinel bytes; returns
// the text and checks that nothing was written past the capacity.
std::string ReadWithCapacity(const ProfileStore& store, const char* section,
                             const char* key, const char* def, uint32_t size) {
  std::vector<char> buffer(size + 16, kSentinel);
  store.GetRegProfileString(section, key, def, buffer.data(), size, "LS5.ini");
  for (size_t i = size; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kSentinel) << "byte " << i << " past capacity "
                                    << size << " was written";
  }
  const void* nul = std::memchr(buffer.data(), '\0', size);
  EXPECT_NE(nul, nullptr) << "result not terminated within " << size;
  return nul ? std::string(buffer.data()) : std::string();
}

struct ReadCase {
  const char* what;
  bool present;
  std::string stored;  // raw bytes as stored
  uint32_t size;
  std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class ProfileReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileReadTest, ReadsStoredTextOrDefault) {
  const ReadCase& c = GetParam();
  FakeRegistry registry;
  if (c.present) registry.PutRaw(kShimmerPath, "Value", c.stored);
  ProfileStore store(registry);
  EXPECT_EQ(ReadWithCapacity(store, "LSShimmer", "Value", "DEF", c.size),
            c.expected)
      << c.what;
  EXPECT_EQ(registry.open_handles, 0) << c.what;
}

std::string Text(size_t n, char c = 'x') { return std::string(n, c); }
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileReadTest,
    ::testing::Values(
        // absent value: the default
        ReadCase{"absent", false, "", 16, "DEF"},
        // an empty text and an absent value cannot be told apart
        ReadCase{"empty text", true, Z(""), 16, "DEF"},
        ReadCase{"zero bytes", true, "", 16, "DEF"},
        ReadCase{"ordinary text", true, Z("hello"), 16, "hello"},
        // size - 1 characters fit with their terminator
        ReadCase{"size - 1 chars", true, Z(Text(15)), 16, Text(15)},
        // size characters and a terminator: too long
        ReadCase{"size chars", true, Z(Text(16)), 16, "DEF"},
        ReadCase{"far too long", true, Z(Text(4096)), 16, "DEF"},
        // unterminated data reads as the same text as terminated data
        ReadCase{"unterminated", true, "hello", 16, "hello"},
        ReadCase{"unterminated size - 1", true, Text(15), 16, Text(15)},
        // unterminated data that fills the buffer has no room for a NUL
        ReadCase{"unterminated size", true, Text(16), 16, "DEF"},
        // the text ends at the first NUL
        ReadCase{"embedded NUL", true, Z(std::string("ab\0cd", 5)), 16, "ab"},
        ReadCase{"leading NUL", true, Z(std::string("\0cd", 3)), 16, "DEF"},
        // 259 characters read back whole with a 260-byte reader
        ReadCase{"259 chars", true, Z(Text(259)), 260, Text(259)},
        ReadCase{"260 chars", true, Z(Text(260)), 260, "DEF"},
        // the default itself is cut to the capacity
        ReadCase{"one-byte buffer", true, Z("x"), 1, ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(ProfileStore, DefaultsOfTheProgramsValues) {
  FakeRegistry registry;
  ProfileStore store(registry);
  EXPECT_EQ(ReadWithCapacity(store, "LSShimmer", "INET", "0", 255), "0");
  EXPECT_EQ(ReadWithCapacity(store, "INSTALLED", "Path", "Unregistered", 255),
            "Unregistered");
}

TEST(ProfileStore, ReadLeavesTheSectionKeyBehind) {
  FakeRegistry registry;
  ProfileStore store(registry);
  ReadWithCapacity(store, "NewSection", "Key", "d", 8);
  EXPECT_EQ(registry.keys.count(
                "SOFTWARE\\Orvane\\Lattiscreen\\LS5.ini\\NewSection"),
            1u);
}

TEST(ProfileStore, RefusedKeyReadsDefaultAndStoresNothing) {
  FakeRegistry registry;
  registry.refused.insert(kShimmerPath);
  ProfileStore store(registry);
  EXPECT_EQ(ReadWithCapacity(store, "LSShimmer", "INET", "0", 255), "0");
  EXPECT_EQ(store.GetRegProfileText("LSShimmer", "Registered3", "", "LS5.ini"),
            "");
  store.WriteRegProfileString("LSShimmer", "Registered", "1", "LS5.ini");
  EXPECT_EQ(registry.sets, 0);
  EXPECT_EQ(registry.open_handles, 0);
}

TEST(ProfileStore, OverLongKeyPathIsAKeyThatCannotBeOpened) {
  // Prefix (27) + 2 backslashes + file (7) + section: 255 fits, 256 does not.
  const std::string fits(255 - 36, 's');
  const std::string too_long(256 - 36, 's');
  ASSERT_EQ(ComposeProfileKeyPath("LS5.ini", fits.c_str()).size(), 255u);
  ASSERT_EQ(ComposeProfileKeyPath("LS5.ini", too_long.c_str()), "");

  FakeRegistry registry;
  ProfileStore store(registry);
  store.WriteRegProfileString(too_long.c_str(), "K", "v", "LS5.ini");
  EXPECT_EQ(ReadWithCapacity(store, too_long.c_str(), "K", "DEF", 8), "DEF");
  EXPECT_EQ(registry.creates, 0) << "no key may be opened for a cut path";

  store.WriteRegProfileString(fits.c_str(), "K", "v", "LS5.ini");
  EXPECT_EQ(ReadWithCapacity(store, fits.c_str(), "K", "DEF", 8), "v");
}

TEST(ProfileStore, WritesRegSzWithOneTerminator) {
  FakeRegistry registry;
  ProfileStore store(registry);
  store.WriteRegProfileString("LSShimmer", "Registered", "CODE42", "LS5.ini");
  EXPECT_EQ(registry.Raw(kShimmerPath, "Registered"), Z("CODE42"));
  EXPECT_EQ(registry.keys[kShimmerPath]["Registered"].type, kRegSz);
  EXPECT_EQ(registry.open_handles, 0);
}

TEST(ProfileStore, WritingEmptyLeavesAnEmptyValueThatReadsAsDefault) {
  FakeRegistry registry;
  ProfileStore store(registry);
  store.WriteRegProfileString("LSShimmer", "Registered", "", "LS5.ini");
  ASSERT_TRUE(registry.Has(kShimmerPath, "Registered"));
  EXPECT_EQ(registry.Raw(kShimmerPath, "Registered"), Z(""));
  EXPECT_EQ(ReadWithCapacity(store, "LSShimmer", "Registered", "D", 8), "D");
}

TEST(ProfileStore, LongTextsAreStoredWholeAndReadWholeWithoutCapacity) {
  for (size_t length : {259u, 260u, 1023u, 1024u, 5000u, 100000u}) {
    FakeRegistry registry;
    ProfileStore store(registry);
    const std::string text = Text(length, 'q');
    store.WriteRegProfileString("LSShimmer", "Registered3", text.c_str(),
                                "LS5.ini");
    EXPECT_EQ(registry.Raw(kShimmerPath, "Registered3"), Z(text))
        << "length " << length;
    EXPECT_EQ(
        store.GetRegProfileText("LSShimmer", "Registered3", "", "LS5.ini"),
        text)
        << "length " << length;
    // A capacity-bound reader still keeps its capacity rule.
    EXPECT_EQ(ReadWithCapacity(store, "LSShimmer", "Registered3", "", 1024),
              length <= 1023 ? text : "")
        << "length " << length;
  }
}

TEST(ProfileStore, WholeTextReadFollowsTheReadRules) {
  struct Case {
    const char* what;
    bool present;
    std::string stored;
    std::string expected;
  } cases[] = {
      {"absent", false, "", "DEF"},
      {"empty", true, Z(""), "DEF"},
      {"zero bytes", true, "", "DEF"},
      {"unterminated", true, "abc", "abc"},
      {"embedded NUL", true, Z(std::string("ab\0cd", 5)), "ab"},
  };
  for (const Case& c : cases) {
    FakeRegistry registry;
    if (c.present) registry.PutRaw(kShimmerPath, "V", c.stored);
    ProfileStore store(registry);
    EXPECT_EQ(store.GetRegProfileText("LSShimmer", "V", "DEF", "LS5.ini"),
              c.expected)
        << c.what;
    EXPECT_EQ(registry.open_handles, 0) << c.what;
  }
}

}  // namespace
