#include "server/store/sqlite/checkpointer.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "server/store/sqlite/connection.h"
#include "server/store/sqlite/handles.h"
#include "server/util/file.h"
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

SqliteCheckpointer::SqliteCheckpointer(std::string path, uint64_t reserve, LogLimits limits)
    : path_(std::move(path)), reserve_(reserve), limits_(limits) {
  worker_.start("checkpointer", [this] { run(); });
}

SqliteCheckpointer::~SqliteCheckpointer() { worker_.stop(); }

void SqliteCheckpointer::watch(SqliteConnection& writer) {
  writer_ = &writer;
  sqlite3* db = writer.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &raw, nullptr) == SQLITE_OK) {
    SqliteStmt st(raw);
    if (sqlite3_step(raw) == SQLITE_ROW) page_size_ = sqlite3_column_int(raw, 0);
  }
  sqlite3_wal_hook(db, &on_commit, this);
}

int SqliteCheckpointer::on_commit(void* self, sqlite3*, const char* schema, int log_pages) {
  auto* me = static_cast<SqliteCheckpointer*>(self);
  const LogLimits& limits = me->limits_;
  // What copying the log could add to the file (were all its pages new),
  // against the disk's free space.
  const uint64_t log_bytes = static_cast<uint64_t>(log_pages) * static_cast<uint64_t>(me->page_size_);
  const uint64_t free = me->free_bytes();
  const bool caught_up = me->caught_up_.exchange(false);
  if (log_pages < me->last_log_pages_) me->force_again_at_ = 0;  // it started over meanwhile
  me->last_log_pages_ = log_pages;
  if (log_pages >= limits.force_at || log_bytes >= free / 2) {
    // Until a try that a reader held up is due again, the thread copies.
    if (log_pages >= me->force_again_at_) me->start_over(schema, log_pages);
    else me->ask(me->short_);
  } else if (caught_up && log_pages >= limits.start_over_at) {
    me->start_over(schema, log_pages);
  } else if (log_pages >= limits.ask_at || log_bytes >= free / 4) {
    me->ask(me->short_);
  }
  return SQLITE_OK;
}

void SqliteCheckpointer::start_over(const char* schema, int log_pages) {
  const auto t0 = Worker::Clock::now();
  // Readers that began before the last commit keep to the log, each a
  // moment; the look-ups begin new ones all the time, so a free moment of
  // their locks comes soon but not for long: the waits are brief, and
  // reader_wait in all. What a reader kept uncopied then waits for the
  // next try.
  const int rc = writer_->with_brief_lock_waits(limits_.reader_wait, [&] {
    return sqlite3_wal_checkpoint_v2(writer_->get(), schema, SQLITE_CHECKPOINT_RESTART, nullptr,
                                     nullptr);
  });
  if (rc == SQLITE_OK) {
    force_again_at_ = 0;
  } else if (Worker::Clock::now() - t0 < limits_.reader_wait) {
    // Refused at once: the thread's copy was under way. Forced, the next
    // commit tries again (forced commits no longer ask the thread).
    force_again_at_ = 0;
  } else {
    // A reader kept to the log (a long export, say): the next try comes
    // once the log has grown by another ask_at pages, and the thread's
    // copies go on meanwhile.
    force_again_at_ = log_pages + limits_.ask_at;
  }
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
  UniqueFd file;         // the database file, for flushing what was copied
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
      int log_pages = 0, copied = 0;
      const auto began = Worker::Clock::now();
      int rc = sqlite3_wal_checkpoint_v2(
          db.get(), nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
          &log_pages, &copied);
      // A failure's message and code (SQLite's, or the system's errno).
      const char* failure = nullptr;
      int code = 0;
      if (rc == SQLITE_OK && !truncate && log_pages >= limits_.start_over_at) {
        // Time the log started over. SQLite flushes the file only after a
        // copy that reached the log's end, which under steady commits none
        // of this thread's do: what they copied waits in the system's cache
        // for the copy that lets the log start over, on the writer's
        // thread, which would stop for all of it. So it is flushed here
        // first, and copy and flush go on at once until one pair is quick:
        // little is left to copy, then, and little to flush, and the
        // writer copies that at its next commit.
        if (!file) file.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file || ::fdatasync(file.get()) != 0) {
          code = errno;
          failure = std::strerror(code);
          file.reset();
          rc = SQLITE_IOERR_FSYNC;
        } else if (Worker::Clock::now() - began <= limits_.quick_copy) {
          caught_up_.store(true);
        } else {
          pause = std::chrono::milliseconds(0);
        }
      } else if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
        failure = sqlite3_errmsg(db.get());
        code = sqlite3_extended_errcode(db.get());
      }
      // Busy (another checkpoint underway, or readers) is no failure: the
      // next ask comes with the next commit.
      if (!failure) {
        if (failing && rc == SQLITE_OK)
          log(LogLevel::kInfo, "checkpoints succeed again");
        failing = failing && rc != SQLITE_OK;
      } else {
        if (!failing) log(LogLevel::kError, "a checkpoint failed: {} [{}]", LogText::error(failure), code);
        failing = true;
        pause = kPauseAfterFailure;
      }
    }
    lock.lock();
    worker_.wait(lock, [] { return false; }, Worker::Clock::now() + pause);
  }
}

}  // namespace regserver
