// The SQLite writer: look-ups, batches of new registrations and counts,
// erasures; and the clearing of what erasures leave in the file's log.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "server/store/erasure_journal.h"
#include "server/store/figures.h"
#include "server/store/query.h"
#include "server/store/sqlite/checkpointer.h"
#include "server/store/sqlite/connection.h"
#include "server/store/sqlite/figures.h"
#include "server/store/sqlite/log_sync.h"
#include "server/store/sqlite/lookup.h"
#include "server/store/sqlite/schema.h"
#include "server/store/sqlite/store.h"
#include "server/store/sqlite/wal_buffer.h"

namespace regserver {
namespace {

constexpr Dialect kDialect{false};

// "fname, lname, …, os": the thirteen columns in field order.
std::string field_columns() {
  std::string out;
  for (const Field& f : kFields) {
    if (!out.empty()) out += ", ";
    out += f.column;
  }
  return out;
}

// The insert of one sighting: ?1 ident, ?2 code, ?3… the fields, then seen
// and resends. One already stored is left alone (and counted instead); the
// caller keeps erased ones out.
std::string insert_sql() {
  const int seen = 3 + static_cast<int>(kFieldCount), resends = seen + 1;
  std::string values = "?1, ?2";
  for (size_t i = 0; i < kFieldCount; ++i) values += ", ?" + std::to_string(3 + i);
  values += ", ?" + std::to_string(seen) + ", ?" + std::to_string(seen) + ", ?" +
            std::to_string(resends);
  // One row of VALUES: every check comes before the first change, so the
  // statement needs no journal of its own (an INSERT ... SELECT copies each
  // page it touches to one).
  return "INSERT INTO registrations (ident, code, " + field_columns() +
         ", first_seen, last_seen, resends) VALUES (" + values + ")"
         " ON CONFLICT (ident) DO NOTHING";
}

class SqliteWriter : public StoreWriter {
 public:
  explicit SqliteWriter(const DatabaseTarget& target)
      // The commits go through the layer that writes each one's log frames
      // in one call.
      : db_(target.sqlite_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, wal_buffer_vfs()),
        journal_(target.erasure_journal) {
    // Waits for another connection's lock up to the statement time-out,
    // and not at all once interrupted.
    db_.limit_lock_waits(target.statement_timeout);
    db_.exec("PRAGMA journal_mode=WAL");
    // A commit returns once its pages are in the log; log_sync_ makes it
    // durable (on the writer's other thread), and a checkpoint flushes the
    // log before it copies it into the file.
    db_.exec("PRAGMA synchronous=NORMAL");
    // Checkpoints on a thread of their own, every 10,000 pages (about
    // 40 MiB of log) unless the disk's free space asks for them sooner: a
    // page changed by many commits meanwhile is copied into the file once;
    // the log starts over every 50,000 or so.
    checkpointer_ = std::make_unique<SqliteCheckpointer>(target.sqlite_path, target.sqlite_reserve);
    checkpointer_->watch(db_);
    db_.exec("PRAGMA cache_size=-16384");  // 16 MiB; the rest comes from the system's cache
    // Whatever is deleted or moved is overwritten with zeros, so that an
    // erased registration leaves nothing in the file's free space.
    db_.exec("PRAGMA secure_delete=ON");
    in_transaction("BEGIN IMMEDIATE", [&] { migrate_sqlite(db_); });
    log_sync_ = std::make_shared<SqliteLogSync>(target.sqlite_path);
    log_sync_->sync();
    insert_ = db_.prepare(insert_sql());
    find_ = db_.prepare(kSqliteFindCode);
    find_erased_ = db_.prepare("SELECT 1 FROM erased WHERE ident = ?1");
    count_ = db_.prepare(
        "UPDATE registrations SET resends = resends + ?2, last_seen = max(last_seen, ?3)"
        " WHERE ident = ?1 RETURNING first_seen");
    count_erased_ = db_.prepare("UPDATE erased SET resends = resends + ?2 WHERE ident = ?1");
    count_day_ = db_.prepare(
        "INSERT INTO resends_by_day (day, resends) VALUES (?1, ?2)"
        " ON CONFLICT (day) DO UPDATE SET resends = resends + excluded.resends");
    remove_ = db_.prepare("DELETE FROM registrations WHERE ident = ?1 RETURNING " +
                          figured_columns());
    // The longest unseen first, through the last-seen index.
    expire_ = db_.prepare(
        "DELETE FROM registrations WHERE id IN (SELECT id FROM registrations"
        " WHERE last_seen < ?1 ORDER BY last_seen LIMIT ?2) RETURNING ident, " +
        figured_columns());
    figures_ = std::make_unique<SqliteFigures>(db_);
  }

  ~SqliteWriter() override { sqlite3_wal_hook(db_.get(), nullptr, nullptr); }

  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    return regserver::find_codes(db_, find_.get(), ids);
  }

  std::shared_ptr<CommitSync> commit_sync() override { return log_sync_; }

  void interrupt() override { db_.interrupt(); }

  bool room_for_new() override { return checkpointer_->room_for_new(); }

  std::vector<std::string> record(const std::vector<Sighting>& fresh,
                                  const std::vector<ResendCount>& counts) override {
    std::vector<std::string> codes;
    codes.reserve(fresh.size());
    in_transaction("BEGIN IMMEDIATE", [&] {
      FigureChanges figures;
      for (const ResendCount& c : counts) add_count(c, figures);
      for (const Sighting& s : fresh) codes.push_back(record_one(s, figures));
      figures_->apply(figures);
      for (const auto& [day, n] : resends_by_day(fresh, counts)) {
        sqlite3_stmt* st = count_day_.get();
        sqlite3_reset(st);
        db_.bind_int(st, 1, day);
        db_.bind_int(st, 2, n);
        db_.step(st);
        sqlite3_reset(st);
      }
    });
    return codes;
  }

  Erasure erase(const std::string& code, const std::string& email) override {
    Erasure done;
    in_transaction("BEGIN IMMEDIATE", [&] {
      std::vector<std::pair<std::string, std::string>> found;  // identity, code
      {
        SqliteStmt rows = db_.prepare(erasure_query(kDialect, code, email));
        while (db_.step(rows.get()))
          found.emplace_back(column_bytes(rows.get(), 0), column_bytes(rows.get(), 1));
      }
      journal(found);
      SqliteStmt tomb = db_.prepare(
          "INSERT INTO erased (ident, code, erased_at) VALUES (?1, ?2, strftime('%s', 'now'))"
          " ON CONFLICT (ident) DO NOTHING");
      FigureChanges figures;
      for (const auto& [ident, stored_code] : found) {
        sqlite3_stmt* st = tomb.get();
        sqlite3_reset(st);
        db_.bind_blob(st, 1, ident.data(), ident.size());
        db_.bind_text(st, 2, stored_code);
        db_.step(st);
        sqlite3_reset(st);
        remove(ident, figures);
        done.codes.push_back(stored_code);
      }
      figures_->apply(figures);
    });
    log_sync_->sync();
    return done;
  }

  std::vector<Identity> expire(int64_t before, size_t limit) override {
    std::vector<Identity> gone;
    in_transaction("BEGIN IMMEDIATE", [&] {
      FigureChanges figures;
      sqlite3_stmt* s = expire_.get();
      sqlite3_reset(s);
      db_.bind_int(s, 1, before);
      db_.bind_int(s, 2, static_cast<int64_t>(limit));
      while (db_.step(s)) {
        Identity id{};
        const std::string_view ident = column_view(s, 0);
        if (ident.size() != id.size()) db_.fail(SQLITE_CORRUPT, "an identity of the wrong size");
        std::copy(ident.begin(), ident.end(), id.begin());
        gone.push_back(id);
        figures.removed(read_figured(SqliteRow(s), 1));
      }
      sqlite3_reset(s);
      figures_->apply(figures);
    });
    log_sync_->sync();
    return gone;
  }

 private:
  // A transaction of the connection's; a write that failed in it for want
  // of space has the log's space won back.
  void in_transaction(const char* begin, const std::function<void()>& body) {
    db_.in_transaction(begin, body, [this] {
      if ((sqlite3_extended_errcode(db_.get()) & 0xff) == SQLITE_FULL)
        checkpointer_->short_of_space();
    });
  }

  // Journals the erasure of `found` (identity, code), before it commits.
  void journal(const std::vector<std::pair<std::string, std::string>>& found) {
    std::vector<JournaledErasure> erased;
    for (const auto& [ident, code] : found) erased.push_back(erased_now(ident, code));
    append_to_journal(journal_, erased);
  }

  // Adds a count to its registration (and to the figures of the day it was
  // first seen), or to its tombstone.
  void add_count(const ResendCount& c, FigureChanges& figures) {
    sqlite3_stmt* s = count_.get();
    sqlite3_reset(s);
    db_.bind_blob(s, 1, c.id.data(), c.id.size());
    db_.bind_int(s, 2, c.count);
    db_.bind_int(s, 3, c.seen);
    const bool counted = db_.step(s);
    if (counted) figures.resent(sqlite3_column_int64(s, 0), c.count);
    sqlite3_reset(s);
    if (counted) return;
    // Erased: its tombstone counts the resend.
    s = count_erased_.get();
    sqlite3_reset(s);
    db_.bind_blob(s, 1, c.id.data(), c.id.size());
    db_.bind_int(s, 2, c.count);
    db_.step(s);
    sqlite3_reset(s);
  }

  // The code stored for `id` (in a registration or its tombstone), or "".
  std::string stored_code(const Identity& id) {
    sqlite3_stmt* s = find_.get();
    sqlite3_reset(s);
    db_.bind_blob(s, 1, id.data(), id.size());
    std::string code = db_.step(s) ? column_bytes(s, 0) : std::string();
    sqlite3_reset(s);
    return code;
  }

  bool erased(const Identity& id) {
    sqlite3_stmt* s = find_erased_.get();
    sqlite3_reset(s);
    db_.bind_blob(s, 1, id.data(), id.size());
    const bool found = db_.step(s);
    sqlite3_reset(s);
    return found;
  }

  // Deletes the registration `ident` and takes it out of the figures.
  void remove(const std::string& ident, FigureChanges& figures) {
    sqlite3_stmt* s = remove_.get();
    sqlite3_reset(s);
    db_.bind_blob(s, 1, ident.data(), ident.size());
    if (db_.step(s)) figures.removed(read_figured(SqliteRow(s), 0));
    sqlite3_reset(s);
  }

  std::string record_one(const Sighting& x, FigureChanges& figures) {
    // An erased registration is never stored again: its tombstone counts it.
    if (erased(x.id)) return counted_instead(x, figures);
    sqlite3_stmt* s = insert_.get();
    sqlite3_reset(s);
    db_.bind_blob(s, 1, x.id.data(), x.id.size());
    db_.bind_text(s, 2, x.new_code);
    int index = 3;
    for (const Field& f : kFields) {
      if (f.flag) {
        db_.bind_int(s, index++, x.reg.*f.flag ? 1 : 0);
      } else {
        const std::string& v = x.reg.*f.text;
        db_.bind_blob(s, index++, v.data(), v.size());
      }
    }
    db_.bind_int(s, index++, x.seen);
    db_.bind_int(s, index, x.count - 1);
    db_.step(s);
    const bool inserted = sqlite3_changes(db_.get()) == 1;
    sqlite3_reset(s);
    if (inserted) {
      figures.stored(x.reg, x.seen, x.count - 1);
      return x.new_code;
    }
    // Stored meanwhile (by another process).
    return counted_instead(x, figures);
  }

  // Counts every sighting of `x`, stored already or erased, as a resend;
  // returns its stored code.
  std::string counted_instead(const Sighting& x, FigureChanges& figures) {
    add_count(ResendCount{x.id, x.count, x.seen}, figures);
    std::string code = stored_code(x.id);
    if (code.empty()) db_.fail(SQLITE_ERROR, "a conflicting row is gone");
    return code;
  }

  SqliteConnection db_;
  const std::string journal_;  // the erasure journal; "": none
  SqliteStmt insert_, find_, find_erased_, count_, count_erased_, count_day_, remove_, expire_;
  std::unique_ptr<SqliteFigures> figures_;
  std::shared_ptr<SqliteLogSync> log_sync_;
  std::unique_ptr<SqliteCheckpointer> checkpointer_;
};

}  // namespace

std::unique_ptr<StoreWriter> open_sqlite_writer(const DatabaseTarget& target) {
  return std::make_unique<SqliteWriter>(target);
}

Expected<void> reclaim_sqlite(const DatabaseTarget& target) {
  // A connection of its own: every page the log holds goes into the file,
  // then the log is cut to nothing.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.sqlite_path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK)
    return Error{ErrorCode::kNotNow,
                 std::string("cannot open the database: ") + sqlite3_errstr(rc)};
  sqlite3_busy_timeout(raw, 10000);
  // As a statement: it opens the file (and its log) first. Its row says
  // whether readers or a writer kept it from finishing.
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(raw, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr);
  SqliteStmt checkpoint(st);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc != SQLITE_ROW)
    return Error{ErrorCode::kNotNow, std::string("the write-ahead log could not be emptied now: ") +
                                         sqlite3_errmsg(raw)};
  if (sqlite3_column_int(st, 0) != 0)
    return Error{ErrorCode::kNotNow,
                 "the write-ahead log could not be emptied now: the database was busy"};
  return {};
}

}  // namespace regserver
