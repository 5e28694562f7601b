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

#include "server/core/address.h"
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
  std::string token_file;        // the file the token was read from (a reload reads it
                                 // again); empty when the token was given as such
  std::string admin_listen;      // the console's own listener
  uint16_t admin_port = 0;
  std::string admin_cert, admin_key;  // PEM files: the console speaks TLS with them
  unsigned threads = 0;          // HTTP threads; 0: one per processor
  unsigned lookup_threads = 0;   // look-up threads; 0: one per 4 processors, at most 4
  unsigned max_connections = 0;  // open connections, all addresses together
  unsigned max_per_address = 0;  // open connections from one client address
  std::vector<AddressBlock> trusted_proxies;  // peers whose X-Forwarded-For names the client
  unsigned new_per_minute = 0;   // new registrations a minute from one client; 0: no limit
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
  std::string backup_stamp;      // a file each backup touches; its age is shown in /metrics
  bool dump = false;             // print the stored registrations as CSV and exit
  std::string erase;             // erase the registrations with this code or e-mail and exit
  bool expire = false;           // delete those not seen for expire_after_days and exit
  std::string backup;            // copy the store to this file and exit
  std::string restore;           // put this backup in place of the (stopped) store and exit
  bool overwrite = false;        // --backup may replace an existing file
  bool check_config = false;     // check the settings, the store and the files named, and exit
  bool version = false;          // print the version and exit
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
  kToken,      // the console's token itself (any text); a token file named before no longer counts
  kTokenFile,  // a file's name, kept; its first line (trailing blanks and CR cut) is the token
  kSwitch,     // a flag without a value: on
  kBlocks,     // address blocks ("ADDR/BITS" or "ADDR") separated by commas or blanks;
               // each use of the flag adds to them (the first replaces the variable's)
};

// Where a setting's value is kept in Settings.
using SettingPlace =
    std::variant<std::string*, bool*, unsigned short*, unsigned*, unsigned long*,
                 unsigned long long*, std::chrono::milliseconds*, std::vector<AddressBlock>*>;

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
// token file if one is named; never prints anything. An erasure journal not
// given is the SQLite file's name + ".erasures", or with PostgreSQL
// "tandrel.erasures" in $STATE_DIRECTORY (systemd's; its first folder) or
// else the working directory.
Expected<Settings> parse_settings(int argc, const char* const* argv,
                                const std::function<const char*(const char*)>& getenv);

// The settings as parse_settings() reads them, and every problem it met on
// the way (in order; empty: none), where parse_settings() stops at the
// first: a refused value keeps the one before it (the default), and the
// reading goes on. Never prints anything.
struct SettingsReport {
  Settings settings;
  std::vector<Error> problems;
};
SettingsReport read_settings(int argc, const char* const* argv,
                             const std::function<const char*(const char*)>& getenv);

// The token in the file at `path`: its first line, trailing blanks and CR
// cut. An Error (kUnreadable) when the file cannot be read or that line is
// empty.
Expected<std::string> read_token_file(const std::string& path);

// The usage text made from the table: a line per flag (wrapped), naming its
// environment variable, with the default in parentheses.
const std::string& usage_text();

}  // namespace regserver
