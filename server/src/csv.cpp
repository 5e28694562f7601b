#include "server/src/csv.h"

#include <ctime>

namespace regserver {

void append_csv_field(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_header() {
  return "code,first_seen,last_seen,resends,fname,lname,zip,email,country,sex,age,uname,reg,"
         "ml,update,ver,os\r\n";
}

std::string csv_line(const StoredRegistration& s) {
  const Registration& r = s.reg;
  const std::string fields[] = {s.code,
                                iso_time(s.first_seen),
                                iso_time(s.last_seen),
                                std::to_string(s.resends),
                                r.fname,
                                r.lname,
                                r.zip,
                                r.email,
                                r.country,
                                r.sex,
                                r.age,
                                r.uname,
                                r.reg,
                                r.ml ? "1" : "0",
                                r.update ? "1" : "0",
                                r.ver,
                                r.os};
  std::string line;
  for (const std::string& f : fields) {
    if (&f != &fields[0]) line += ',';
    append_csv_field(line, f);
  }
  line += "\r\n";
  return line;
}

std::string iso_time(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace regserver
