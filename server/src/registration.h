#pragma once
// One registration as the program reports it: the thirteen parameters of
// "/ls/lsreg.asp?", decoded and checked.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace regserver {

// The decoded answers. Texts are bytes in the sender's code page, kept as
// received.
struct Registration {
  std::string fname, lname, zip, email, country, sex, age, uname, reg;
  bool ml = false;      // newsletter wanted
  bool update = false;  // update notices wanted
  std::string ver, os;
};

// Why a query was refused; shown to the client, never holding its values.
struct QueryError {
  std::string reason;
};

// Longest accepted decoded value of each kind, in bytes.
constexpr size_t kMaxTextBytes = 255;   // names, zip, e-mail, age, uname, reg
constexpr size_t kMaxListBytes = 64;    // country, sex
constexpr size_t kMaxOsBytes = 16;      // operating-system tag
constexpr std::string_view kVersion = "97";

// Parses a raw query string (the part after "?", still percent-encoded).
// Every one of the thirteen names must appear exactly once and nothing else
// may; values are decoded strictly; ml and update are "0" or "1"; ver is
// "97"; fname, lname, zip and email are not empty (the form requires them);
// every value respects its bound above. Returns the registration or the
// reason it was refused. Never throws but for bad_alloc.
std::variant<Registration, QueryError> parse_registration(std::string_view query);

// Identity of a registration: SHA-256 over every field, each length-prefixed,
// so the same request resent gives the same identity and any difference in
// any field gives another. Throws std::runtime_error if hashing fails.
using Identity = std::array<uint8_t, 32>;
Identity identity_of(const Registration& r);

}  // namespace regserver
