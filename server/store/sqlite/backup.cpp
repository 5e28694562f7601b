#include "server/store/sqlite/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/figures.h"
#include "server/store/sqlite/connection.h"
#include "server/store/sqlite/figures.h"
#include "server/store/sqlite/schema.h"
#include "server/util/file.h"

namespace regserver {
namespace {

Error file_error(ErrorCode code, const std::string& what, int err) {
  return Error{code, what + ": " + std::strerror(err)};
}

// "ok" when the database is sound, else what PRAGMA integrity_check found
// first.
std::string integrity(SqliteConnection& db) {
  SqliteStmt check = db.prepare("PRAGMA integrity_check");
  return db.step(check.get()) ? column_bytes(check.get(), 0) : "no answer";
}

// The schema version of the store at `path`, or why it is no store of this
// server. (Its soundness is checked on the copy, once restored.)
Expected<int64_t> backup_version(const std::string& path) {
  try {
    SqliteConnection backup(path, SQLITE_OPEN_READONLY);
    SqliteStmt version = backup.prepare("SELECT version FROM schema_version");
    if (!backup.step(version.get()))
      return Error{ErrorCode::kUnreadable, path + " holds no schema version"};
    return sqlite3_column_int64(version.get(), 0);
  } catch (const StoreError& e) {
    return Error{ErrorCode::kUnreadable, path + " is not a backup of this server: " + e.what()};
  }
}

// Whether another connection has the database at `path` open. Its every
// connection holds a shared lock on the file, so an exclusive one is
// refused while any is open. A file that is missing or no sound database
// has no user that could go on with it.
bool in_use(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  const SqliteDb db(raw);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(raw, 200);
  sqlite3_exec(raw, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  const int begin = sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return (begin & 0xff) == SQLITE_BUSY;
}

Error in_use_error(const std::string& path) {
  return Error{ErrorCode::kNotNow, "the database " + path +
                                       " is in use: stop the server (and any --dump, --erase or"
                                       " --backup on it) first"};
}

// Erases each journaled registration again: its row deleted (and taken
// out of the figures), its tombstone written with the journaled code and
// time (one already there is kept). Returns how many rows went.
size_t replay(SqliteConnection& db, const std::vector<JournaledErasure>& journal) {
  SqliteStmt gone =
      db.prepare("DELETE FROM registrations WHERE ident = ?1 RETURNING " + figured_columns());
  SqliteStmt tomb = db.prepare(
      "INSERT INTO erased (ident, code, erased_at) VALUES (?1, ?2, ?3)"
      " ON CONFLICT (ident) DO NOTHING");
  SqliteFigures figures(db);
  FigureChanges changes;
  size_t rows = 0;
  for (const JournaledErasure& e : journal) {
    sqlite3_reset(gone.get());
    db.bind_blob(gone.get(), 1, e.ident.data(), e.ident.size());
    while (db.step(gone.get())) {
      changes.removed(read_figured(SqliteRow(gone.get()), 0));
      ++rows;
    }
    sqlite3_reset(tomb.get());
    db.bind_blob(tomb.get(), 1, e.ident.data(), e.ident.size());
    db.bind_text(tomb.get(), 2, e.code);
    db.bind_int(tomb.get(), 3, e.erased_at);
    db.step(tomb.get());
  }
  figures.apply(changes);
  return rows;
}

}  // namespace

Expected<BackupReport> backup_sqlite(const DatabaseTarget& db, const std::string& file,
                                     bool replace) {
  if (!replace && ::access(file.c_str(), F_OK) == 0)
    return Error{ErrorCode::kBadInput, file + " exists: give --overwrite to replace it"};
  PendingFile out(file);
  if (const int err = out.create())
    return file_error(ErrorCode::kUnreadable, "cannot make a file beside " + file, err);
  {
    // One read transaction: the copy is one snapshot, and the writer goes
    // on meanwhile (the log keeps what it commits).
    SqliteConnection source(db.sqlite_path, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(source.get(), 10000);
    SqliteStmt into = source.prepare("VACUUM INTO ?1");
    source.bind_text(into.get(), 1, out.temp_path());
    source.step(into.get());
  }
  BackupReport report;
  {
    SqliteConnection copy(out.temp_path(), SQLITE_OPEN_READONLY);
    const std::string found = integrity(copy);
    if (found != "ok")
      return Error{ErrorCode::kUnreadable, "the copy failed its integrity check: " + found};
    SqliteStmt version = copy.prepare("SELECT version FROM schema_version");
    report.schema_version = copy.step(version.get()) ? sqlite3_column_int64(version.get(), 0) : 0;
  }
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) return file_error(ErrorCode::kUnreadable, out.temp_path(), errno);
  report.bytes = static_cast<uint64_t>(st.st_size);
  if (const int err = out.publish(replace)) {
    if (err == EEXIST)
      return Error{ErrorCode::kBadInput, file + " exists: give --overwrite to replace it"};
    return file_error(ErrorCode::kUnreadable, "cannot put the backup at " + file, err);
  }
  return report;
}

Expected<RestoreReport> restore_sqlite(const DatabaseTarget& db, const std::string& file,
                                       const std::vector<JournaledErasure>& journal) {
  const std::string& path = db.sqlite_path;
  if (in_use(path)) return in_use_error(path);
  const Expected<int64_t> version = backup_version(file);
  if (!version) return version.error();
  const int64_t latest = static_cast<int64_t>(sqlite_migrations().size());
  if (*version > latest)
    return Error{ErrorCode::kBadInput,
                 file + " holds schema version " + std::to_string(*version) +
                     ", newer than this server's " + std::to_string(latest) +
                     ": restore it with a newer server"};

  RestoreReport report;
  report.backup_version = *version;
  report.schema_version = latest;
  report.replayed = journal.size();
  PendingFile copy(path);
  if (const int err = copy.create())
    return file_error(ErrorCode::kUnreadable, "cannot make a file beside " + path, err);
  {
    SqliteConnection source(file, SQLITE_OPEN_READONLY);
    SqliteConnection target(copy.temp_path(), SQLITE_OPEN_READWRITE);
    sqlite3_backup* b = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (!b) target.fail(sqlite3_errcode(target.get()), "copy of the backup");
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) target.fail(rc, "copy of the backup");
    // One file, no log beside it, until the server opens it; what the
    // replay deletes is overwritten.
    target.exec("PRAGMA journal_mode=DELETE");
    target.exec("PRAGMA secure_delete=ON");
    target.in_transaction("BEGIN IMMEDIATE", [&] {
      migrate_sqlite(target);
      report.erased_again = replay(target, journal);
    });
    const std::string found = integrity(target);
    if (found != "ok")
      return Error{ErrorCode::kUnreadable, file + " is damaged: " + found};
  }
  // The old store's log and its index would be read as the new file's.
  if (in_use(path)) return in_use_error(path);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string stale = path + suffix;
    if (::unlink(stale.c_str()) != 0 && errno != ENOENT)
      return file_error(ErrorCode::kUnreadable, "cannot remove " + stale, errno);
  }
  // The store's owner and permissions stay as they were (a restore run as
  // root leaves a file the server's user can open).
  if (const int err = match_owner_and_mode(copy.fd(), path); err && err != ENOENT)
    return file_error(ErrorCode::kUnreadable, "cannot give the restored store " + path +
                                                  "'s owner and permissions", err);
  if (const int err = copy.publish(true))
    return file_error(ErrorCode::kUnreadable, "cannot put the restored store at " + path, err);
  return report;
}

}  // namespace regserver
