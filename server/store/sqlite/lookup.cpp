#include "server/store/sqlite/lookup.h"

#include "server/store/sqlite/store.h"

namespace regserver {

const char kSqliteFindCode[] =
    "SELECT code FROM registrations WHERE ident = ?1"
    " UNION ALL SELECT code FROM erased WHERE ident = ?1";

std::vector<std::string> find_codes(SqliteConnection& db, sqlite3_stmt* find,
                                    const std::vector<Identity>& ids) {
  std::vector<std::string> codes;
  codes.reserve(ids.size());
  db.in_transaction("BEGIN", [&] {
    for (const Identity& id : ids) {
      sqlite3_reset(find);
      db.bind_blob(find, 1, id.data(), id.size());
      codes.push_back(db.step(find) ? column_bytes(find, 0) : std::string());
      sqlite3_reset(find);
    }
  });
  return codes;
}

namespace {

class SqliteLookup : public StoreLookup {
 public:
  explicit SqliteLookup(const DatabaseTarget& target)
      : db_(target.sqlite_path, SQLITE_OPEN_READONLY) {
    // A read waits only while a checkpoint empties the log: that long at
    // most, and not at all once interrupted.
    db_.limit_lock_waits(target.statement_timeout);
    // A commit of another connection empties this cache (before the next
    // read): it holds the pages one batch reads, the rest is the system's cache.
    db_.exec("PRAGMA cache_size=-2048");
    db_.exec("PRAGMA query_only=1");
    find_ = db_.prepare(kSqliteFindCode);
  }

  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    return regserver::find_codes(db_, find_.get(), ids);
  }

  void interrupt() override { db_.interrupt(); }

 private:
  SqliteConnection db_;
  SqliteStmt find_;
};

}  // namespace

std::unique_ptr<StoreLookup> open_sqlite_lookup(const DatabaseTarget& target) {
  return std::make_unique<SqliteLookup>(target);
}

}  // namespace regserver
