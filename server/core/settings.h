#pragma once
// The server's settings, from the environment and command-line flags. One
// table (setting_table()) names each setting's flag, environment variable,
// default, bounds, help and place in Settings: the parser, the defaults and
// --help are made from it, and a unit test holds README.md's table to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "server/core/database.h"
#include "server/core/expected.h"

namespace regserver {

// What the server was asked to do. The values come from the settings table
// alone: default_settings() or parse_settings() fill every member; a
// Settings made otherwise holds zeros and empty texts.
struct Settings {
  std::string listen;            // IPv4 or IPv6 address to bind
  uint16_t port = 0;             // 0: any free port (printed at start)
  DatabaseTarget database;
  std::string token;             // guards the maker's console; empty: no console
  std::string admin_listen;      // the console's own listener
  uint16_t admin_port = 0;
  std::string admin_cert, admin_key;  // PEM files: the console speaks TLS with them
  unsigned threads = 0;          // HTTP threads; 0: one per processor
  unsigned max_connections = 0;  // open connections, all addresses together
  unsigned max_per_address = 0;  // open connections from one client address
  unsigned header_timeout_seconds = 0;  // to send the whole request line and headers
  unsigned timeout_seconds = 0;  // idle time-out once a request is read (maker's downloads)
  size_t request_bytes = 0;      // memory per connection: bounds request line and headers
  size_t max_pending = 0;        // registrations waiting for a commit; beyond: 503
  std::chrono::milliseconds commit_wait{0};  // longest wait for a commit; then 503
  std::chrono::milliseconds stop_wait{0};    // longest a stop waits for the last commits
  size_t batch_max = 0;          // registrations in one commit
  size_t cache_max = 0;          // codes kept in memory
  size_t max_counts = 0;         // registrations whose resends wait to be counted; beyond: 503
  std::string charset;           // code page of the stored texts, for the maker's view
  unsigned expire_after_days = 0;  // registrations not seen for this many days are deleted; 0: never
  bool dump = false;             // print the stored registrations as CSV and exit
  std::string erase;             // erase the registrations with this code or e-mail and exit
  bool expire = false;           // delete those not seen for expire_after_days and exit
  bool help = false;
};

// How a setting's text is read.
enum class SettingKind {
  kText,       // any text
  kNonEmpty,   // any text but ""; "" is told `refusal`
  kName,       // A-Z a-z 0-9 - _ only, not empty; else told `refusal: TEXT`
  kNumber,     // a whole decimal number in [min, max]
  kDuration,   // seconds in [min, max], or "Nms": milliseconds in [10, max * 1000]
  kMebibytes,  // a whole number of MiB in [min, max], kept as bytes
  kTokenFile,  // a file's name; its first line (trailing blanks and CR cut) is the token
  kSwitch,     // a flag without a value: on
};

// Where a setting's value is kept in Settings.
using SettingPlace =
    std::variant<std::string*, bool*, unsigned short*, unsigned*, unsigned long*,
                 unsigned long long*, std::chrono::milliseconds*>;

// One setting: a row of the table.
struct SettingRow {
  const char* flag;      // without "--"
  const char* value;     // what --help calls its value ("N", "PATH"); nullptr for a switch
  const char* env;       // its environment variable; nullptr: a flag alone
  const char* fallback;  // the default, written as it would be given; nullptr: none (empty, 0)
  SettingKind kind;
  unsigned long long min, max;  // kNumber, kDuration (seconds), kMebibytes
  const char* refusal;   // kNonEmpty, kName: what a refused value is told
  SettingPlace (*place)(Settings&);
  const char* help;      // one phrase for --help; nullptr: none
};

// Every setting, in --help's order.
const std::vector<SettingRow>& setting_table();

// The settings when nothing is given: each row's fallback. Never fails
// (throws std::logic_error if the table contradicts itself).
Settings default_settings();

// Reads the settings: the defaults, then each TANDREL_* variable (looked up
// with `getenv`), then the flags, which win. Returns the settings, or an
// Error for the user (kBadInput; kUnreadable for a token file). Reads the
// token file if one is named; never prints anything.
Expected<Settings> parse_settings(int argc, const char* const* argv,
                                const std::function<const char*(const char*)>& getenv);

// The usage text made from the table: a line per flag (wrapped), naming its
// environment variable, with the default in parentheses.
const std::string& usage_text();

}  // namespace regserver
