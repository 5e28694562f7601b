#pragma once
// A registration as the program sends it, for the server tests.

#include <regex>
#include <string>

#include "server/core/registration.h"
#include "server/tests/support/http_client.h"

namespace regserver::test {

// The thirteen parameters, in the order the program sends them.
struct Answers {
  std::string fname = "Ada", lname = "Lovelace", zip = "12345", email = "ada@example.invalid";
  std::string country = "United Kingdom", sex = "Female", age = "36";
  std::string uname = "Unregistered", reg = "0", ml = "1", update = "0", ver = "97", os = "2000";
};

inline std::string request_of(const Answers& a) {
  return "/ls/lsreg.asp?fname=" + encode(a.fname) + "&lname=" + encode(a.lname) +
         "&zip=" + encode(a.zip) + "&email=" + encode(a.email) + "&country=" + encode(a.country) +
         "&sex=" + encode(a.sex) + "&age=" + encode(a.age) + "&uname=" + encode(a.uname) +
         "&reg=" + encode(a.reg) + "&ml=" + a.ml + "&update=" + a.update + "&ver=" + a.ver +
         "&os=" + a.os;
}

// The registration the server makes of `a`'s request.
inline Expected<Registration> registration_of(const Answers& a) {
  const std::string request = request_of(a);
  return parse_registration(request.substr(request.find('?') + 1));
}

// The code in a 200 answer "CODE$", or "" when the answer is not one.
inline std::string code_of(const HttpReply& r) {
  static const std::regex kAnswer("([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})\\$");
  std::smatch m;
  if (r.status != 200 || !std::regex_match(r.body, m, kAnswer)) return "";
  return m[1];
}

}  // namespace regserver::test
