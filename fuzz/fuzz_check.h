#pragma once
// Checks for the fuzz targets: a failed check prints where, what, and the
// values involved (bytes outside printable ASCII as \xNN), then aborts so
// that libFuzzer saves the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// text with every byte outside printable ASCII written as \xNN, in quotes.
inline std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what,
               detail.c_str());
  std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(condition, detail): detail is a std::string expression,
// evaluated only on failure.
#define FUZZ_CHECK(cond, detail)                                     \
  do {                                                               \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));  \
  } while (0)

// Both sides are texts (std::string or string_view); prints both, quoted.
#define FUZZ_CHECK_TEXT_EQ(actual, expected)                                \
  do {                                                                      \
    const std::string fuzz_a_(actual), fuzz_e_(expected);                   \
    if (fuzz_a_ != fuzz_e_)                                                 \
      ::fuzz::Fail(__FILE__, __LINE__, #actual " == " #expected,            \
                   "  actual:   " + ::fuzz::Quote(fuzz_a_) +                \
                       "\n  expected: " + ::fuzz::Quote(fuzz_e_));          \
  } while (0)
