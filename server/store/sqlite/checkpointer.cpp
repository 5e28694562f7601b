#include "server/store/sqlite/checkpointer.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "server/store/sqlite/handles.h"
#include "server/util/log.h"

namespace regserver {
namespace {

// After a checkpoint, the next waits this long at least: while a reader
// keeps the log from starting over, every commit asks again.
constexpr auto kPause = std::chrono::milliseconds(20);
// After one that failed (no room to grow the file), this long: until space
// is freed, every batch of new registrations asks again.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(250);
// How long a reading of the free space serves (one costs about 3 us).
constexpr auto kFreshFor = std::chrono::milliseconds(10);

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

SqliteCheckpointer::SqliteCheckpointer(std::string path, uint64_t reserve)
    : path_(std::move(path)), reserve_(reserve) {
  worker_.start("checkpointer", [this] { run(); });
}

SqliteCheckpointer::~SqliteCheckpointer() { worker_.stop(); }

void SqliteCheckpointer::watch(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &raw, nullptr) == SQLITE_OK) {
    SqliteStmt st(raw);
    if (sqlite3_step(raw) == SQLITE_ROW) page_size_ = sqlite3_column_int(raw, 0);
  }
  sqlite3_wal_hook(db, &on_commit, this);
}

int SqliteCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int log_pages) {
  auto* me = static_cast<SqliteCheckpointer*>(self);
  // What copying the log could add to the file (were all its pages new),
  // against the disk's free space. Under steady commits this thread's
  // checkpoints never catch up with the log's end, and the log starts over
  // only from a checkpoint that did: on a disk with little room the writer
  // checkpoints itself before the log takes half of it.
  const uint64_t log_bytes = static_cast<uint64_t>(log_pages) * static_cast<uint64_t>(me->page_size_);
  const uint64_t free = me->free_bytes();
  if (log_pages >= kForceAt || log_bytes >= free / 2) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (log_pages >= kAskAt || log_bytes >= free / 4) {
    me->ask(me->short_);
  }
  return SQLITE_OK;
}

bool SqliteCheckpointer::room_for_new() {
  if (reserve_ == 0) return true;
  const uint64_t free = free_bytes();
  const bool room = free >= reserve_;
  if (room == short_) {
    short_ = !room;
    if (short_)
      log(LogLevel::kWarning, "the database's disk has {} MiB free, less than its reserve of {}"
          " MiB: new registrations are refused until it has", mib(free), mib(reserve_));
    else
      log(LogLevel::kInfo, "the database's disk has its reserve free again ({} MiB): new"
          " registrations are stored", mib(free));
  }
  if (!room) ask(true);
  return room;
}

void SqliteCheckpointer::short_of_space() {
  read_at_ = {};  // the next look reads afresh
  ask(true);
}

uint64_t SqliteCheckpointer::free_bytes() {
  const auto now = std::chrono::steady_clock::now();
  if (now - read_at_ < kFreshFor) return free_;
  read_at_ = now;
  struct statvfs disk {};
  if (::statvfs(path_.c_str(), &disk) != 0) {
    if (!unreadable_)
      log(LogLevel::kWarning, "the free space of {}'s disk cannot be read: {} [errno {}]",
          LogText::setting(path_), LogText::error(std::strerror(errno)), errno);
    unreadable_ = true;
    return free_ = std::numeric_limits<uint64_t>::max();
  }
  unreadable_ = false;
  return free_ = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

void SqliteCheckpointer::ask(bool truncate) {
  bool wake;
  {
    Worker::Lock lock = worker_.lock();
    wake = !asked_ || (truncate && !truncate_);
    asked_ = true;
    truncate_ = truncate_ || truncate;
  }
  if (wake) worker_.wake();
}

void SqliteCheckpointer::run() {
  SqliteDb db;
  bool failing = false;  // the last checkpoint failed (said once a streak)
  Worker::Lock lock = worker_.lock();
  for (;;) {
    worker_.wait(lock, [this] { return asked_; });
    if (worker_.stopping()) return;
    const bool truncate = truncate_;
    asked_ = truncate_ = false;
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
        log(LogLevel::kError, "the checkpoint's connection: {}",
            LogText::error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        db.reset();
      }
    }
    auto pause = kPause;
    if (db) {
      // Passive, or short of space: every page of the log into the file,
      // then the log cut to nothing, its space given back (this waits for
      // readers to leave the log, and holds new commits meanwhile).
      const int rc = sqlite3_wal_checkpoint_v2(
          db.get(), nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
          nullptr, nullptr);
      // Busy (another checkpoint underway, or readers) is no failure: the
      // next ask comes with the next commit.
      if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY) {
        if (failing && rc == SQLITE_OK)
          log(LogLevel::kInfo, "checkpoints succeed again");
        failing = failing && rc != SQLITE_OK;
      } else {
        if (!failing)
          log(LogLevel::kError, "a checkpoint failed: {} [{}]", LogText::error(sqlite3_errmsg(db.get())),
              sqlite3_extended_errcode(db.get()));
        failing = true;
        pause = kPauseAfterFailure;
      }
    }
    lock.lock();
    worker_.wait(lock, [] { return false; }, Worker::Clock::now() + pause);
  }
}

}  // namespace regserver
