#pragma once
// A SQLite connection with the few operations both the writer and the
// reader run on it: statements prepared, bound and stepped, transactions,
// failures thrown as StoreError with SQLite's result code.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/store/query.h"
#include "server/store/row.h"
#include "server/store/sqlite/handles.h"

namespace regserver {

class SqliteConnection {
 public:
  // Opens the file at `path` with `flags` (SQLITE_OPEN_*; SQLITE_OPEN_NOMUTEX
  // is added: one thread at a time) through the VFS named `vfs` (null: the
  // default), extended result codes on. Throws StoreError.
  SqliteConnection(const std::string& path, int flags, const char* vfs = nullptr);

  SqliteConnection(const SqliteConnection&) = delete;  // its lock wait points at it
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* get() const { return db_.get(); }

  // Waits for another connection's lock at most `limit` (a statement then
  // fails with SQLITE_BUSY, retryable), and not at all once interrupted.
  void limit_lock_waits(std::chrono::milliseconds limit);
  // Runs `body` with the waits limit_lock_waits set up made brief: a wait
  // looks again every 100 us, and ends once `total` has passed since the
  // call, however many locks `body` waits for.
  template <typename Body>
  auto with_brief_lock_waits(std::chrono::milliseconds total, Body body) {
    struct Reset {
      SqliteConnection* c;
      ~Reset() { c->brief_until_ = {}; }
    } reset{this};
    brief_until_ = std::chrono::steady_clock::now() + total;
    return body();
  }
  // From any thread: the statement under way fails soon (SQLITE_INTERRUPT),
  // and every later wait for a lock at once.
  void interrupt();

  // Throws the failure `rc` of `what` with this connection's message;
  // retryable when busy or locked.
  [[noreturn]] void fail(int rc, const std::string& what) const;

  // Runs statements that return no rows. Throws StoreError.
  void exec(const char* sql);

  // A statement kept prepared. Throws StoreError.
  SqliteStmt prepare(const std::string& sql);
  // A built query with its parameters bound: numbers as integers, stored
  // bytes as blobs, folded texts and codes as text (lower() gives text).
  SqliteStmt prepare(const Sql& sql);

  // Steps a statement: true with a row, false when done. Throws StoreError.
  bool step(sqlite3_stmt* s);

  // Bind a parameter (1 the first), without a copy: the bytes must outlive
  // the statement's next step. Throw StoreError.
  void bind_blob(sqlite3_stmt* s, int index, const void* p, size_t n);
  void bind_text(sqlite3_stmt* s, int index, std::string_view text);
  void bind_int(sqlite3_stmt* s, int index, int64_t v);

  // Runs `body` in one transaction opened by `begin` ("BEGIN" or "BEGIN
  // IMMEDIATE"): committed when it returns; when it throws, rolled back
  // (after `before_rollback`, if given, has seen the failure's error code on
  // the connection) and the exception passed on.
  void in_transaction(const char* begin, const std::function<void()>& body,
                      const std::function<void()>& before_rollback = nullptr);

 private:
  static int on_busy(void* self, int tries);

  SqliteDb db_;
  std::chrono::milliseconds lock_limit_{0};
  std::chrono::steady_clock::time_point busy_since_;  // of the wait under way
  std::chrono::steady_clock::time_point brief_until_{};  // waits are brief until then
  std::atomic<bool> interrupted_{false};
};

// A column's bytes, valid until the statement steps again.
std::string_view column_view(sqlite3_stmt* s, int col);
// A copy of them.
std::string column_bytes(sqlite3_stmt* s, int col);

// The row a statement stands on.
class SqliteRow : public ColumnReader {
 public:
  explicit SqliteRow(sqlite3_stmt* s) : s_(s) {}
  int64_t integer(int column) const override { return sqlite3_column_int64(s_, column); }
  std::string bytes(int column) const override { return column_bytes(s_, column); }

 private:
  sqlite3_stmt* s_;
};

}  // namespace regserver
