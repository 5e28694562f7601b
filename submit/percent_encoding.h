#pragma once
// Percent-encoding of the values in the request's query string. Values are
// byte strings (single-byte text in the system's code page) and are encoded
// byte by byte; no character set conversion happens here.

#include <optional>
#include <string>
#include <string_view>

// Returns text with the unreserved bytes (A-Z a-z 0-9 - . _ ~) unchanged and
// every other byte, NUL and bytes >= 0x80 included, written as "%" and two
// upper-case hexadecimal digits. A space becomes "%20", never "+". The result
// never holds "&", "=", "?", "#", "+" or a space.
std::string PercentEncode(std::string_view text);

// Inverse of PercentEncode: each "%" and the two hexadecimal digits after it
// (either case) become one byte; every other byte is kept as it is ("+" stays
// "+"). Returns nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);
