#include "server/store/sqlite/schema.h"

#include <sys/stat.h>

#include "server/store/migrations.h"
#include "server/store/query.h"
#include "server/store/sqlite/store.h"

namespace regserver {
namespace {

class SqliteSchema : public SchemaConnection {
 public:
  explicit SqliteSchema(SqliteConnection& db) : db_(db) {}
  void exec(const std::string& sql) override { db_.exec(sql.c_str()); }
  std::optional<int64_t> first_number(const std::string& sql) override {
    SqliteStmt s = db_.prepare(sql);
    if (!db_.step(s.get())) return std::nullopt;
    return sqlite3_column_int64(s.get(), 0);
  }

 private:
  SqliteConnection& db_;
};

}  // namespace

const std::vector<std::string>& sqlite_migrations() {
  static const std::vector<std::string> kMigrations = {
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
      // The maker's console: erased registrations' tombstones, resends by
      // day, and the indexes of its search and sort orders.
      "CREATE TABLE erased ("
      " ident BLOB PRIMARY KEY, code TEXT NOT NULL,"
      " erased_at INTEGER NOT NULL, resends INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE resends_by_day (day INTEGER PRIMARY KEY, resends INTEGER NOT NULL);" +
          search_index_ddl(Dialect{false}) +
          "CREATE INDEX registrations_last_seen ON registrations(last_seen);"
          "CREATE INDEX registrations_resends ON registrations(resends);",
      // The figures (store/figures.h), built once from the rows: facet 0
      // each day's whole, 1 country, 2 OS tag, 3 sex, 4 age, by day (span
      // 1) and by block of 32 days (span 32).
      "CREATE TABLE figures ("
      " span INTEGER NOT NULL, day INTEGER NOT NULL, facet INTEGER NOT NULL, value BLOB NOT NULL,"
      " registrations INTEGER NOT NULL, newsletter INTEGER NOT NULL,"
      " updates INTEGER NOT NULL, resends INTEGER NOT NULL,"
      " PRIMARY KEY (span, facet, day, value)) WITHOUT ROWID;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 0, x'', count(*), sum(ml), sum(updates),"
      " sum(resends) FROM registrations GROUP BY 2;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 1, country, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 2, os, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 3, sex, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 4, age, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 32, day / 32 * 32, facet, value, sum(registrations), 0, 0, 0"
      " FROM figures WHERE span = 1 AND facet > 0 GROUP BY 2, 3, 4;",
  };
  return kMigrations;
}

void migrate_sqlite(SqliteConnection& db) {
  SqliteSchema schema(db);
  migrate(schema, sqlite_migrations(), "SQLite");
}

}  // namespace regserver

namespace regserver {

SchemaVersion read_sqlite_schema_version(const DatabaseTarget& target) {
  const std::string& path = target.sqlite_path;
  // A read-only connection makes the log and its index beside the file when
  // they are missing, owned by whoever reads (which could keep the server
  // out of them). Without a log the file holds every commit: it is read as
  // it is, with nothing made beside it.
  struct stat st {};
  const bool log = ::stat((path + "-wal").c_str(), &st) == 0;
  std::string uri = path.empty() || path[0] != '/' ? "file:" : "file://";
  for (char c : path) {
    if (c == '%') uri += "%25";
    else if (c == '?') uri += "%3f";
    else if (c == '#') uri += "%23";
    else uri += c;
  }
  uri += log ? "?mode=ro" : "?mode=ro&immutable=1";
  SqliteConnection db(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  sqlite3_busy_timeout(db.get(), 2000);
  auto number = [&db](const char* sql) {
    SqliteStmt s = db.prepare(sql);
    return db.step(s.get()) ? sqlite3_column_int64(s.get(), 0) : int64_t{0};
  };
  SchemaVersion v;
  v.latest = static_cast<int64_t>(sqlite_migrations().size());
  if (number("SELECT count(*) FROM sqlite_master WHERE type = 'table'"
             " AND name = 'schema_version'") > 0)
    v.found = number("SELECT version FROM schema_version");
  return v;
}

}  // namespace regserver
