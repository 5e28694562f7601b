#include "server/src/registration.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "server/src/percent.h"

namespace regserver {
namespace {

enum class Kind { kText, kRequiredText, kList, kFlag, kVersion, kOs };

struct Field {
  std::string_view name;
  Kind kind;
};

// The thirteen parameters, in the order the program sends them.
constexpr Field kFields[] = {
    {"fname", Kind::kRequiredText}, {"lname", Kind::kRequiredText},
    {"zip", Kind::kRequiredText},   {"email", Kind::kRequiredText},
    {"country", Kind::kList},       {"sex", Kind::kList},
    {"age", Kind::kText},           {"uname", Kind::kText},
    {"reg", Kind::kText},           {"ml", Kind::kFlag},
    {"update", Kind::kFlag},        {"ver", Kind::kVersion},
    {"os", Kind::kOs},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// Checks one decoded value against its kind; returns "" when it is fine.
std::string check(const Field& f, const std::string& v) {
  const std::string name(f.name);
  switch (f.kind) {
    case Kind::kRequiredText:
      if (v.empty()) return "parameter " + name + " is empty";
      [[fallthrough]];
    case Kind::kText:
      if (v.size() > kMaxTextBytes) return "parameter " + name + " is too long";
      return "";
    case Kind::kList:
      if (v.size() > kMaxListBytes) return "parameter " + name + " is too long";
      return "";
    case Kind::kFlag:
      if (v != "0" && v != "1") return "parameter " + name + " is not 0 or 1";
      return "";
    case Kind::kVersion:
      if (v != kVersion) return "unsupported version";
      return "";
    case Kind::kOs:
      if (v.size() > kMaxOsBytes) return "parameter " + name + " is too long";
      return "";
  }
  return "";
}

}  // namespace

std::variant<Registration, QueryError> parse_registration(std::string_view query) {
  std::string values[kFieldCount];
  bool seen[kFieldCount] = {};

  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return QueryError{"parameter without '='"};
    std::string_view name = pair.substr(0, eq);

    size_t index = kFieldCount;
    for (size_t i = 0; i < kFieldCount; ++i)
      if (kFields[i].name == name) index = i;
    if (index == kFieldCount) return QueryError{"unknown parameter"};
    if (seen[index]) return QueryError{"parameter " + std::string(name) + " repeated"};
    seen[index] = true;

    auto decoded = percent_decode(pair.substr(eq + 1));
    if (!decoded) return QueryError{"bad percent-encoding in " + std::string(name)};
    std::string problem = check(kFields[index], *decoded);
    if (!problem.empty()) return QueryError{problem};
    values[index] = std::move(*decoded);
    pos = end + 1;
  }
  for (size_t i = 0; i < kFieldCount; ++i)
    if (!seen[i]) return QueryError{"parameter " + std::string(kFields[i].name) + " missing"};

  Registration r;
  r.fname = std::move(values[0]);
  r.lname = std::move(values[1]);
  r.zip = std::move(values[2]);
  r.email = std::move(values[3]);
  r.country = std::move(values[4]);
  r.sex = std::move(values[5]);
  r.age = std::move(values[6]);
  r.uname = std::move(values[7]);
  r.reg = std::move(values[8]);
  r.ml = values[9] == "1";
  r.update = values[10] == "1";
  r.ver = std::move(values[11]);
  r.os = std::move(values[12]);
  return r;
}

Identity identity_of(const Registration& r) {
  std::string buf;
  auto add = [&buf](const std::string& v) {
    uint32_t n = static_cast<uint32_t>(v.size());
    for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<char>(n >> shift));
    buf += v;
  };
  for (const std::string* v : {&r.fname, &r.lname, &r.zip, &r.email, &r.country, &r.sex,
                               &r.age, &r.uname, &r.reg})
    add(*v);
  add(r.ml ? "1" : "0");
  add(r.update ? "1" : "0");
  add(r.ver);
  add(r.os);

  Identity id{};
  unsigned int len = 0;
  // Fetched once: an implicit fetch on every call costs a lock and a look-up.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!sha256 ||
      EVP_Digest(buf.data(), buf.size(), id.data(), &len, sha256, nullptr) != 1 ||
      len != id.size())
    throw std::runtime_error("SHA-256 failed");
  return id;
}

}  // namespace regserver
