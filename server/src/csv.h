#pragma once
// The CSV export of stored registrations (RFC 4180, CRLF line ends).

#include <cstdint>
#include <string>
#include <string_view>

#include "server/src/store.h"

namespace regserver {

// Appends `v` as one field: enclosed in double quotes, inner quotes doubled,
// when it holds a comma, a double quote, CR or LF; else as it is. Bytes are
// copied unchanged.
void append_csv_field(std::string& out, std::string_view v);

// The header line, naming the columns of csv_line().
std::string csv_header();

// One registration as a line: code, first_seen, last_seen (UTC, ISO 8601),
// resends, the thirteen parameters in the order the program sends them.
std::string csv_line(const StoredRegistration& r);

// A Unix time as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(int64_t unix_seconds);

}  // namespace regserver
