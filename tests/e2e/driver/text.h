#pragma once
// Conversions at the edge between the driver's UTF-8 protocol and the wide
// Windows API.

#include <string>

// UTF-16 to UTF-8; never throws on odd input (unpaired surrogates become
// U+FFFD).
std::string ToUtf8(const std::wstring& wide);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring FromUtf8(const std::string& utf8);
// Lower-case hexadecimal of raw bytes, and back; FromHex throws DriverError
// on an odd length or a non-hex digit.
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);
