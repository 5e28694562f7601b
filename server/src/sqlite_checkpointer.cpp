#include "server/src/sqlite_checkpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "server/src/sqlite_handles.h"

namespace regserver {
namespace {

// After a checkpoint, the next waits this long at least: while a reader
// keeps the log from starting over, every commit asks again.
constexpr auto kPause = std::chrono::milliseconds(20);

}  // namespace

SqliteCheckpointer::SqliteCheckpointer(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] { run(); });
}

SqliteCheckpointer::~SqliteCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SqliteCheckpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &on_commit, this); }

int SqliteCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int log_pages) {
  auto* me = static_cast<SqliteCheckpointer*>(self);
  if (log_pages >= kForceAt) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (log_pages >= kAskAt) {
    bool wake;
    {
      std::lock_guard lock(me->mutex_);
      wake = !me->asked_;
      me->asked_ = true;
    }
    if (wake) me->wake_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteCheckpointer::run() {
  SqliteDb db;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || asked_; });
    if (stopping_) return;
    asked_ = false;
    lock.unlock();
    if (!db) {
      sqlite3* raw = nullptr;
      const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
      db.reset(raw);
      if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, 1000);
        // The log is flushed before it is copied, the file after.
        sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      } else {
        std::fprintf(stderr, "tandrel-server: the checkpoint's connection: %s\n",
                     raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        db.reset();
      }
    }
    if (db) {
      const int rc = sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               nullptr, nullptr);
      // Busy (another checkpoint underway) is no failure: the next ask
      // comes with the next commit.
      if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY)
        std::fprintf(stderr, "tandrel-server: a checkpoint failed: %s [%d]\n",
                     sqlite3_errmsg(db.get()), sqlite3_extended_errcode(db.get()));
    }
    std::this_thread::sleep_for(kPause);
    lock.lock();
  }
}

}  // namespace regserver
