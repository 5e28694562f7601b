#include "server/core/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace regserver {
namespace {

// The place of a member of Settings, or of its database target.
template <auto member>
SettingPlace field(Settings& s) {
  return &(s.*member);
}
template <auto member>
SettingPlace database_field(Settings& s) {
  return &(s.database.*member);
}

using K = SettingKind;

// The table. A default is written as a user would give it, and read by the
// same parser; usage_text() wraps the help phrases.
const std::vector<SettingRow> kSettings = {
    {"listen", "ADDR", "TANDREL_LISTEN", "127.0.0.1", K::kText, 0, 0, nullptr,
     field<&Settings::listen>, "address to bind"},
    {"port", "N", "TANDREL_PORT", "80", K::kNumber, 0, 65535, nullptr, field<&Settings::port>,
     "port, 0 for any free one"},
    {"sqlite", "PATH", "TANDREL_SQLITE", "registrations.sqlite", K::kNonEmpty, 0, 0,
     "empty SQLite path", database_field<&DatabaseTarget::sqlite_path>, "SQLite file"},
    {"postgres", "URL", "TANDREL_POSTGRES_URL", nullptr, K::kText, 0, 0, nullptr,
     database_field<&DatabaseTarget::postgres_url>, "PostgreSQL instead of SQLite"},
    {"token", "TOKEN", "TANDREL_ADMIN_TOKEN", nullptr, K::kText, 0, 0, nullptr,
     field<&Settings::token>, "the console's token (none: no console)"},
    {"token-file", "PATH", "TANDREL_ADMIN_TOKEN_FILE", nullptr, K::kTokenFile, 0, 0, nullptr,
     field<&Settings::token>, "read the token from a file"},
    {"admin-listen", "ADDR", "TANDREL_ADMIN_LISTEN", "127.0.0.1", K::kText, 0, 0, nullptr,
     field<&Settings::admin_listen>, "the console's address"},
    {"admin-port", "N", "TANDREL_ADMIN_PORT", "8081", K::kNumber, 0, 65535, nullptr,
     field<&Settings::admin_port>, "the console's port, 0 for any"},
    {"admin-cert", "PATH", "TANDREL_ADMIN_CERT", nullptr, K::kText, 0, 0, nullptr,
     field<&Settings::admin_cert>, "console over TLS: certificate (PEM)"},
    {"admin-key", "PATH", "TANDREL_ADMIN_KEY", nullptr, K::kText, 0, 0, nullptr,
     field<&Settings::admin_key>, "console over TLS: private key (PEM)"},
    {"threads", "N", "TANDREL_THREADS", "0", K::kNumber, 0, 256, nullptr,
     field<&Settings::threads>, "HTTP threads, 0 for one per CPU"},
    {"max-connections", "N", "TANDREL_MAX_CONNECTIONS", "16384", K::kNumber, 1, 1000000, nullptr,
     field<&Settings::max_connections>, "open connections in all"},
    {"max-per-address", "N", "TANDREL_MAX_PER_ADDRESS", "64", K::kNumber, 1, 1000000, nullptr,
     field<&Settings::max_per_address>, "open connections from one address"},
    {"header-timeout", "S", "TANDREL_HEADER_TIMEOUT", "5", K::kNumber, 1, 3600, nullptr,
     field<&Settings::header_timeout_seconds>, "to send request line and headers"},
    {"timeout", "S", "TANDREL_TIMEOUT", "30", K::kNumber, 1, 3600, nullptr,
     field<&Settings::timeout_seconds>, "idle time-out after the request"},
    {"request-bytes", "N", "TANDREL_REQUEST_BYTES", "32768", K::kNumber, 4096, 1 << 20, nullptr,
     field<&Settings::request_bytes>, "bound of request line + headers"},
    {"max-pending", "N", "TANDREL_MAX_PENDING", "10000", K::kNumber, 1, 10000000, nullptr,
     field<&Settings::max_pending>, "uncommitted registrations, then 503"},
    {"commit-wait", "S|Nms", "TANDREL_COMMIT_WAIT", "5", K::kDuration, 1, 3600, nullptr,
     field<&Settings::commit_wait>, "longest wait for a commit, then 503"},
    {"stop-wait", "S|Nms", "TANDREL_STOP_WAIT", "5", K::kDuration, 1, 3600, nullptr,
     field<&Settings::stop_wait>, "at stop, longest wait for the last commits"},
    {"statement-timeout", "S|Nms", "TANDREL_STATEMENT_TIMEOUT", "10", K::kDuration, 1, 3600,
     nullptr, database_field<&DatabaseTarget::statement_timeout>,
     "longest a write runs or waits for a lock, then it is retried"},
    {"batch-max", "N", "TANDREL_BATCH_MAX", "1000", K::kNumber, 1, 100000, nullptr,
     field<&Settings::batch_max>, "registrations per commit"},
    {"cache-max", "N", "TANDREL_CACHE_MAX", "100000", K::kNumber, 0, 100000000, nullptr,
     field<&Settings::cache_max>, "codes kept in memory"},
    {"max-counts", "N", "TANDREL_MAX_COUNTS", "100000", K::kNumber, 1, 100000000, nullptr,
     field<&Settings::max_counts>, "registrations with uncounted resends, then 503"},
    {"disk-reserve", "MIB", "TANDREL_DISK_RESERVE", "16", K::kMebibytes, 0, 1 << 20, nullptr,
     database_field<&DatabaseTarget::sqlite_reserve>,
     "SQLite: MiB kept free on the database's disk; below, new registrations 503"},
    {"charset", "NAME", "TANDREL_CHARSET", "windows-1252", K::kName, 0, 0, "bad charset name",
     field<&Settings::charset>, "code page of stored texts"},
    {"expire-after-days", "N", "TANDREL_EXPIRE_AFTER_DAYS", "0", K::kNumber, 0, 1000000, nullptr,
     field<&Settings::expire_after_days>,
     "delete registrations not seen for N days, once a day; 0: keep them"},
    {"dump", nullptr, nullptr, nullptr, K::kSwitch, 0, 0, nullptr, field<&Settings::dump>,
     "print the stored registrations as CSV and exit"},
    {"erase", "CODE|EMAIL", nullptr, nullptr, K::kNonEmpty, 0, 0,
     "needs a code or an e-mail address", field<&Settings::erase>,
     "erase those registrations (a tombstone keeps the code) and exit"},
    {"expire", nullptr, nullptr, nullptr, K::kSwitch, 0, 0, nullptr, field<&Settings::expire>,
     "delete registrations not seen for --expire-after-days days and exit"},
    {"help", nullptr, nullptr, nullptr, K::kSwitch, 0, 0, nullptr, field<&Settings::help>,
     nullptr},
};

// The shortest duration given in milliseconds.
constexpr unsigned long long kMinMilliseconds = 10;

Error refused(std::string text) { return Error{ErrorCode::kBadInput, std::move(text)}; }

Expected<unsigned long long> parse_number(const std::string& text, unsigned long long min,
                                        unsigned long long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return refused("not a number: " + text);
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || n < min || n > max)
    return refused("out of range (" + std::to_string(min) + ".." + std::to_string(max) +
                   "): " + text);
  return n;
}

// The token: the first line of the file at `path`, trailing blanks and CR cut.
Expected<std::string> read_token_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{ErrorCode::kUnreadable, "cannot read token file " + path};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return Error{ErrorCode::kUnreadable, "token file is empty: " + path};
  return line;
}

// The member `place` holds, which must be of type T: the table says so.
template <typename T>
T& slot(const SettingRow& row, const SettingPlace& place) {
  T* const* p = std::get_if<T*>(&place);
  if (!p) throw std::logic_error(std::string("setting ") + row.flag + ": wrong kind of place");
  return **p;
}

// Stores the number `n` in the integer member `place`.
void set_number(const SettingRow& row, const SettingPlace& place, unsigned long long n) {
  std::visit(
      [&](auto* member) {
        using T = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if (n > std::numeric_limits<T>::max())
            throw std::logic_error(std::string("setting ") + row.flag + ": bound beyond its type");
          *member = static_cast<T>(n);
        } else {
          throw std::logic_error(std::string("setting ") + row.flag + ": not a number's place");
        }
      },
      place);
}

// Reads `text` as the value of `row` into `s`.
Expected<void> apply(const SettingRow& row, Settings& s, const std::string& text) {
  const SettingPlace place = row.place(s);
  switch (row.kind) {
    case K::kText:
      slot<std::string>(row, place) = text;
      return {};
    case K::kNonEmpty:
      slot<std::string>(row, place) = text;
      if (text.empty()) return refused(row.refusal);
      return {};
    case K::kName:
      if (text.empty() || text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                              std::string::npos)
        return refused(std::string(row.refusal) + ": " + text);
      slot<std::string>(row, place) = text;
      return {};
    case K::kNumber: {
      const Expected<unsigned long long> n = parse_number(text, row.min, row.max);
      if (!n) return n.error();
      set_number(row, place, *n);
      return {};
    }
    case K::kDuration: {
      const bool ms = text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0;
      const Expected<unsigned long long> n =
          ms ? parse_number(text.substr(0, text.size() - 2), kMinMilliseconds, row.max * 1000)
             : parse_number(text, row.min, row.max);
      if (!n) return n.error();
      slot<std::chrono::milliseconds>(row, place) =
          std::chrono::milliseconds(ms ? *n : *n * 1000);
      return {};
    }
    case K::kMebibytes: {
      const Expected<unsigned long long> n = parse_number(text, row.min, row.max);
      if (!n) return n.error();
      set_number(row, place, *n << 20);
      return {};
    }
    case K::kTokenFile: {
      Expected<std::string> token = read_token_file(text);
      if (!token) return token.error();
      slot<std::string>(row, place) = std::move(*token);
      return {};
    }
    case K::kSwitch:
      slot<bool>(row, place) = true;
      return {};
  }
  throw std::logic_error(std::string("setting ") + row.flag + ": unknown kind");
}

// `text` padded with blanks to `width`, or followed by two when it fills it.
std::string column(const std::string& text, size_t width) {
  return text + std::string(text.size() < width ? width - text.size() : 2, ' ');
}

}  // namespace

const std::vector<SettingRow>& setting_table() { return kSettings; }

Settings default_settings() {
  Settings s;
  for (const SettingRow& row : kSettings) {
    if (!row.fallback) continue;
    const Expected<void> applied = apply(row, s, row.fallback);
    if (!applied)
      throw std::logic_error(std::string("setting ") + row.flag + ": bad default: " +
                             applied.error().text);
  }
  return s;
}

Expected<Settings> parse_settings(int argc, const char* const* argv,
                                const std::function<const char*(const char*)>& getenv) {
  Settings s = default_settings();
  for (const SettingRow& row : kSettings) {
    if (!row.env) continue;
    const char* v = getenv(row.env);
    if (!v) continue;
    const Expected<void> applied = apply(row, s, v);
    if (!applied)
      return Error{applied.error().code, std::string(row.env) + ": " + applied.error().text};
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") return refused("unexpected argument: " + std::string(arg));
    arg.remove_prefix(2);
    const std::string name(arg.substr(0, arg.find('=')));
    const SettingRow* found = nullptr;
    for (const SettingRow& row : kSettings)
      if (name == row.flag) found = &row;
    if (!found) return refused("unknown flag: --" + name);
    const bool takes_value = found->kind != K::kSwitch;
    std::string value;
    if (name.size() < arg.size()) {
      if (!takes_value) return refused("--" + name + " takes no value");
      value = std::string(arg.substr(name.size() + 1));
    } else if (takes_value) {
      if (i + 1 >= argc) return refused("--" + name + " needs a value");
      value = argv[++i];
    }
    const Expected<void> applied = apply(*found, s, value);
    if (!applied) return Error{applied.error().code, "--" + name + ": " + applied.error().text};
  }
  if (s.admin_cert.empty() != s.admin_key.empty())
    return refused("--admin-cert and --admin-key go together");
  if (s.expire && s.expire_after_days == 0)
    return refused("--expire needs --expire-after-days (more than 0)");
  return s;
}

const std::string& usage_text() {
  // Flags in a column of 23, variables in one of 24, then the help and the
  // default, wrapped at kWidth onto lines indented to the help's column.
  constexpr size_t kFlagWidth = 23, kEnvWidth = 24, kWidth = 92;
  static const std::string kText = [] {
    std::string out =
        "Usage: tandrel-server [flags]   (each flag also as the environment variable shown)\n";
    const std::string indent(2 + kFlagWidth + kEnvWidth, ' ');
    for (const SettingRow& row : kSettings) {
      std::string flag = std::string("--") + row.flag;
      if (row.value) flag += std::string(" ") + row.value;
      std::vector<std::string> words;
      for (size_t at = 0; row.help && row.help[at];) {
        const std::string_view rest = row.help + at;
        const size_t end = std::min(rest.find(' '), rest.size());
        words.emplace_back(rest.substr(0, end));
        at += end + (end < rest.size());
      }
      if (words.empty()) {
        out += "  " + flag + "\n";
        continue;
      }
      if (row.fallback) words.back() += std::string(" (") + row.fallback + ")";
      std::string line = "  " + column(flag, kFlagWidth);
      if (row.env) line += column(row.env, kEnvWidth);
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0 && line.size() + 1 + words[i].size() > kWidth) {
          out += line + "\n";
          line = indent + words[i];
        } else {
          line += (i > 0 ? " " : "") + words[i];
        }
      }
      out += line + "\n";
    }
    return out;
  }();
  return kText;
}

}  // namespace regserver
