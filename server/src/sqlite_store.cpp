#include "server/src/sqlite_store.h"

#include <sqlite3.h>

namespace regserver {
namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StoreError(std::to_string(rc), "SQLite: " + what + ": " + msg);
}

// Schema versions; entry i brings the schema from version i to i+1.
const char* const kMigrations[] = {
    "CREATE TABLE registrations ("
    " id INTEGER PRIMARY KEY,"
    " ident BLOB NOT NULL UNIQUE,"
    " code TEXT NOT NULL,"
    " fname BLOB NOT NULL, lname BLOB NOT NULL, zip BLOB NOT NULL, email BLOB NOT NULL,"
    " country BLOB NOT NULL, sex BLOB NOT NULL, age BLOB NOT NULL,"
    " uname BLOB NOT NULL, reg BLOB NOT NULL,"
    " ml INTEGER NOT NULL, updates INTEGER NOT NULL,"
    " ver BLOB NOT NULL, os BLOB NOT NULL,"
    " first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
    " resends INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX registrations_first_seen ON registrations(first_seen);",
};

constexpr const char* kRecordSql =
    "INSERT INTO registrations (ident, code, fname, lname, zip, email, country, sex, age,"
    " uname, reg, ml, updates, ver, os, first_seen, last_seen, resends)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16, ?17)"
    " ON CONFLICT (ident) DO UPDATE SET resends = resends + excluded.resends + 1,"
    " last_seen = max(last_seen, excluded.last_seen)"
    " RETURNING code";

constexpr const char* kRegistrationColumns =
    "code, fname, lname, zip, email, country, sex, age, uname, reg, ml, updates, ver, os,"
    " first_seen, last_seen, resends";

std::string column_bytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

class SqliteStore : public Store {
 public:
  SqliteStore(const std::string& path, bool writer) {
    sqlite3* raw = nullptr;
    int flags = writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) fail(raw, rc, "cannot open " + path);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 10000);
    if (writer) {
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=FULL");
      exec("PRAGMA cache_size=-65536");  // 64 MiB: the identity index is looked up at random
      migrate();
      record_ = prepare(kRecordSql);
    }
  }

  std::vector<std::string> record(const std::vector<Sighting>& batch) override {
    std::vector<std::string> codes;
    codes.reserve(batch.size());
    exec("BEGIN IMMEDIATE");
    try {
      for (const Sighting& s : batch) codes.push_back(record_one(s));
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return codes;
  }

  void for_each_code(
      const std::function<void(const Identity&, const std::string&)>& fn) override {
    Stmt s = prepare("SELECT ident, code FROM registrations");
    while (step(s.get())) {
      std::string ident = column_bytes(s.get(), 0);
      Identity id{};
      if (ident.size() != id.size()) continue;
      std::copy(ident.begin(), ident.end(), id.begin());
      fn(id, column_bytes(s.get(), 1));
    }
  }

  void for_each_registration(const std::function<void(const StoredRegistration&)>& fn) override {
    Stmt s = prepare(std::string("SELECT ") + kRegistrationColumns +
                     " FROM registrations ORDER BY id");
    while (step(s.get())) {
      sqlite3_stmt* q = s.get();
      StoredRegistration row;
      row.code = column_bytes(q, 0);
      Registration& r = row.reg;
      std::string* texts[] = {&r.fname, &r.lname, &r.zip, &r.email, &r.country,
                              &r.sex,   &r.age,   &r.uname, &r.reg};
      for (int i = 0; i < 9; ++i) *texts[i] = column_bytes(q, 1 + i);
      r.ml = sqlite3_column_int64(q, 10) != 0;
      r.update = sqlite3_column_int64(q, 11) != 0;
      r.ver = column_bytes(q, 12);
      r.os = column_bytes(q, 13);
      row.first_seen = sqlite3_column_int64(q, 14);
      row.last_seen = sqlite3_column_int64(q, 15);
      row.resends = sqlite3_column_int64(q, 16);
      fn(row);
    }
  }

  Summary summarize(int64_t since_day) override {
    Summary sum;
    exec("BEGIN");  // one snapshot for all the figures
    try {
      Stmt totals = prepare(
          "SELECT count(*), coalesce(sum(ml), 0), coalesce(sum(updates), 0),"
          " coalesce(sum(resends), 0) FROM registrations");
      if (step(totals.get())) {
        sum.registrations = sqlite3_column_int64(totals.get(), 0);
        sum.newsletter = sqlite3_column_int64(totals.get(), 1);
        sum.updates = sqlite3_column_int64(totals.get(), 2);
        sum.resends = sqlite3_column_int64(totals.get(), 3);
      }
      Stmt days = prepare(
          "SELECT first_seen / 86400 AS day, count(*) FROM registrations"
          " WHERE first_seen >= ?1 * 86400 GROUP BY day ORDER BY day");
      sqlite3_bind_int64(days.get(), 1, since_day);
      while (step(days.get()))
        sum.per_day.emplace_back(sqlite3_column_int64(days.get(), 0),
                                 sqlite3_column_int64(days.get(), 1));
      sum.by_country = group_count("country");
      sum.by_os = group_count("os");
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return sum;
  }

 private:
  void exec(const char* sql) {
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_.get(), rc, sql);
  }

  Stmt prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
    Stmt s(raw);
    if (rc != SQLITE_OK) fail(db_.get(), rc, "prepare");
    return s;
  }

  // Steps a statement: true with a row, false when done.
  bool step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_.get(), rc, "step");
  }

  void bind_bytes(sqlite3_stmt* s, int index, const std::string& v) {
    int rc = sqlite3_bind_blob64(s, index, v.data(), v.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(db_.get(), rc, "bind");
  }

  std::string record_one(const Sighting& x) {
    sqlite3_stmt* s = record_.get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    int rc = sqlite3_bind_blob(s, 1, x.id.data(), static_cast<int>(x.id.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(db_.get(), rc, "bind");
    rc = sqlite3_bind_text(s, 2, x.new_code.data(), static_cast<int>(x.new_code.size()),
                           SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(db_.get(), rc, "bind");
    const Registration& r = x.reg;
    const std::string* texts[] = {&r.fname, &r.lname, &r.zip, &r.email, &r.country,
                                  &r.sex,   &r.age,   &r.uname, &r.reg};
    for (int i = 0; i < 9; ++i) bind_bytes(s, 3 + i, *texts[i]);
    sqlite3_bind_int(s, 12, r.ml ? 1 : 0);
    sqlite3_bind_int(s, 13, r.update ? 1 : 0);
    bind_bytes(s, 14, r.ver);
    bind_bytes(s, 15, r.os);
    sqlite3_bind_int64(s, 16, x.seen);
    sqlite3_bind_int64(s, 17, x.count - 1);
    if (!step(s)) fail(db_.get(), SQLITE_ERROR, "upsert returned no code");
    std::string code = column_bytes(s, 0);
    step(s);  // runs the statement to completion
    sqlite3_reset(s);
    return code;
  }

  std::vector<std::pair<std::string, int64_t>> group_count(const char* column) {
    Stmt s = prepare(std::string("SELECT ") + column + ", count(*) AS n FROM registrations"
                     " GROUP BY 1 ORDER BY n DESC, 1");
    std::vector<std::pair<std::string, int64_t>> out;
    while (step(s.get())) out.emplace_back(column_bytes(s.get(), 0), sqlite3_column_int64(s.get(), 1));
    return out;
  }

  void migrate() {
    exec("BEGIN IMMEDIATE");
    try {
      exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      int64_t version = 0;
      {
        Stmt s = prepare("SELECT version FROM schema_version");
        if (step(s.get())) version = sqlite3_column_int64(s.get(), 0);
        else exec("INSERT INTO schema_version (version) VALUES (0)");
      }
      const int64_t latest = sizeof kMigrations / sizeof kMigrations[0];
      if (version > latest)
        throw StoreError("schema", "SQLite: database schema version " + std::to_string(version) +
                                       " is newer than this server's " + std::to_string(latest));
      for (; version < latest; ++version) exec(kMigrations[version]);
      Stmt s = prepare("UPDATE schema_version SET version = ?1");
      sqlite3_bind_int64(s.get(), 1, version);
      step(s.get());
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  Db db_;
  Stmt record_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool writer) {
  return std::make_unique<SqliteStore>(path, writer);
}

}  // namespace regserver
