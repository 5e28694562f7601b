#include "command_line.h"

#include <cstdlib>

#include "driver_error.h"

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size())
      throw DriverError("truncated percent escape");
    const int high = HexValue(field[i + 1]);
    const int low = HexValue(field[i + 2]);
    if (high < 0 || low < 0) throw DriverError("bad percent escape");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}
}  // namespace

std::vector<std::string> SplitRequest(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(PercentDecode(line.substr(start, tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

const std::string& Arg(const Args& args, size_t index, const char* usage) {
  if (index >= args.size())
    throw DriverError(std::string("missing argument; usage: ") + usage);
  return args[index];
}

long long ParseNumber(const std::string& text) {
  if (text.empty()) throw DriverError("empty number");
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0') throw DriverError("not a number: " + text);
  return value;
}
