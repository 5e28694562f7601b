/*
 * Checks percent encoding and decoding against fixed tables, against a second encoder built from
 * strchr and snprintf, and against each other by round trip. The encoder works byte by byte:
 * letters, digits and four punctuation marks pass through, and every other byte becomes a percent
 * sign with two upper-case hexadecimal digits. The decoder returns an optional, so a malformed
 * escape is told apart from a text that decodes to nothing.
 */
#include "submit/percent_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// The bytes that stay as they are, spelled out rather than computed.
constexpr const char kUnreserved[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

TEST(PercentEncode, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"unreserved set unchanged", kUnreserved, kUnreserved},
      // a space is %20, never "+"
      {"space", " ", "%20"},
      {"plus is encoded, not kept", "+", "%2B"},
      {"separators of the query", "&=?#", "%26%3D%3F%23"},
      {"percent itself", "%", "%25"},
      {"already-encoded text is encoded again", "%20", "%2520"},
      {"slash and colon", "/:", "%2F%3A"},
      {"sub-delims", "!$'()*,;", "%21%24%27%28%29%2A%2C%3B"},
      {"at sign of an address", "ann@example.org", "ann%40example.org"},
      // code page bytes are encoded one by one, upper-case hex
      {"high byte", "Jos\xe9", "Jos%E9"},
      {"two-byte sequence stays two bytes", "\xc3\xa9", "%C3%A9"},
      {"highest byte", "\xff", "%FF"},
      {"control byte", "\x01\x7f", "%01%7F"},
      {"NUL", std::string(1, '\0'), "%00"},
      {"mixed", "a b&c=d", "a%20b%26c%3Dd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.text), c.expected) << c.what;
  }
}

TEST(PercentEncode, EveryByteAgainstAnIndependentOracle) {
  for (int b = 0; b <= 0xFF; ++b) {
    const char byte = static_cast<char>(b);
    std::string expected;
    // strchr also finds the terminating NUL of the set, so without the test for 0 that byte would
    // be expected raw instead of as "%00".
    if (b != 0 && std::strchr(kUnreserved, b) != nullptr) {
      expected = std::string(1, byte);
    } else {
      // A percent sign, two digits and the terminator fill the four chars. b is an int from 0 to
      // 255, so the format never gives more than two digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      expected = hex;
    }
    EXPECT_EQ(PercentEncode(std::string(1, byte)), expected)
        << "byte 0x" << std::hex << b;
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> expected;  // nullopt: rejected
  } cases[] = {
      {"empty", "", ""},
      {"plain text", "abc", "abc"},
      {"upper-case hex", "%41%E9", "A\xe9"},
      {"lower-case hex", "%e9%2b", "\xe9+"},
      {"plus stays plus", "a+b", "a+b"},
      {"encoded percent", "%2520", "%20"},
      {"NUL byte", "%00", std::string(1, '\0')},
      {"literal reserved bytes kept", "a&b=c", "a&b=c"},
      // a "%" must be followed by two hexadecimal digits
      {"lone percent", "%", std::nullopt},
      {"percent at end", "abc%", std::nullopt},
      {"one digit", "%4", std::nullopt},
      {"one digit then text", "%4x", std::nullopt},
      {"non-hex first digit", "%G1", std::nullopt},
      {"non-hex second digit", "%1G", std::nullopt},
      {"double percent", "%%41", std::nullopt},
      {"space inside", "% 41", std::nullopt},
      {"sign is not a digit", "%+1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.expected) << c.what;
  }
}

TEST(PercentEncoding, DecodeOfEncodeGivesBackTheBytes) {
  // Byte 0 comes first, so a coder that stopped at a NUL would lose the whole text and fail here.
  std::string all_bytes;
  for (int b = 0; b <= 0xFF; ++b) all_bytes += static_cast<char>(b);
  EXPECT_EQ(PercentDecode(PercentEncode(all_bytes)), all_bytes);

  // The fixed seed draws the same texts on each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937 random(97);
  std::uniform_int_distribution<int> length(0, 64);
  std::uniform_int_distribution<int> byte(0, 0xFF);
  for (int i = 0; i < 2000; ++i) {
    std::string text(length(random), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    const std::string encoded = PercentEncode(text);
    // Left raw, these bytes would split a query or change its meaning. The percent sign is not in
    // the list because the escapes themselves contain it.
    EXPECT_EQ(encoded.find_first_of("&=?#+ "), std::string::npos) << encoded;
    EXPECT_EQ(PercentDecode(encoded), text) << "encoded: " << encoded;
  }
}

}  // namespace
