#include "server/src/csv.h"

#include <ctime>

namespace regserver {

void append_csv_field(std::string& out, std::string_view v, CsvCells cells) {
  const bool formula = cells == CsvCells::kSpreadsheetSafe && !v.empty() &&
                       std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos;
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) out += '\'';
    out += v;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_header() {
  std::string line = "code,first_seen,last_seen,resends";
  for (const Field& f : kFields) {
    line += ',';
    line += f.name;
  }
  return line + "\r\n";
}

std::string csv_line(const StoredRegistration& s, CsvCells cells) {
  std::string line;
  line.reserve(256);
  append_csv_field(line, s.code);
  line += ',';
  line += iso_time(s.first_seen);
  line += ',';
  line += iso_time(s.last_seen);
  line += ',';
  line += std::to_string(s.resends);
  for (const Field& f : kFields) {
    line += ',';
    append_csv_field(line, field_value(s.reg, f), cells);
  }
  line += "\r\n";
  return line;
}

std::string contact_csv_header() { return "email,fname,lname,country\r\n"; }

std::string contact_csv_line(const StoredRegistration& s, CsvCells cells) {
  std::string line;
  for (const std::string* v : {&s.reg.email, &s.reg.fname, &s.reg.lname, &s.reg.country}) {
    if (!line.empty()) line += ',';
    append_csv_field(line, *v, cells);
  }
  return line + "\r\n";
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
