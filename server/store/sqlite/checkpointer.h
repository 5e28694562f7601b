#pragma once
// Checkpoints of a SQLite database's write-ahead log on a thread and a
// connection of their own, so that the writer seldom stops to copy the log
// into the file: the writer's commit hook asks, this thread copies.
//
// Under steady commits this thread never reaches the log's end, and only a
// checkpoint that did lets the log start over; SQLite flushes the file only
// after such a one too, so what the others copied waits in the system's
// cache. Whoever finally catches up would stop for all of it, and if that
// is the writer, every new registration waits (on a large store, hundreds
// of milliseconds). So once the log holds start_over_at pages, this thread
// flushes the file after each copy, copying and flushing again at once
// until one round is quick; then the writer copies the little that is
// left, between two of its commits, waiting briefly for readers to leave
// the log, and its next commit writes the log from its start. The writer
// does the same, whatever is left, if the log reaches force_at pages.
//
// It keeps room on the disk too: a checkpoint may grow the file by as many
// pages as the log holds, so the log is copied before it holds half the
// disk's free space, and a disk short of its reserve (or a write that
// failed for want of space) has the log copied and cut to nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/util/worker.h"

struct sqlite3;

namespace regserver {

class SqliteConnection;

// Log pages at which the checkpoints come.
struct LogLimits {
  // A commit asks the thread for a checkpoint (about 40 MiB of log).
  int ask_at = 10000;
  // From this many on, the thread flushes the file after each copy, and
  // once a copy and its flush took quick_copy at most (little is left), the
  // writer copies the rest and has the log start over.
  int start_over_at = 50000;
  std::chrono::milliseconds quick_copy{15};
  // The writer has the log start over whatever the thread has copied.
  int force_at = 100000;
  // How long the writer waits for readers to leave the log then.
  std::chrono::milliseconds reader_wait{20};
};

class SqliteCheckpointer {
 public:
  // For the database file at `path`, keeping `reserve` bytes free on its
  // disk (0: no reserve); opens its connection on the first checkpoint.
  // Starts the thread.
  SqliteCheckpointer(std::string path, uint64_t reserve, LogLimits limits = {});
  // Stops and joins the thread (a checkpoint underway finishes first).
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Installs the commit hook on the writer's connection `db`: after each
  // commit, a log of ask_at pages or more (or a quarter of the disk's free
  // space) asks this thread for a checkpoint; one the thread has nearly
  // copied and flushed, or of force_at pages (or half the free space), is
  // copied there and then, and the log starts over (with `db`'s lock waits,
  // as limit_lock_waits set them up, made brief). `db` outlives the hook
  // (the writer removes it before closing).
  void watch(SqliteConnection& db);

  // Whether the disk has the reserve free. When it has not, asks this
  // thread to copy the log into the file and truncate it, and says so on
  // standard error when that begins and ends. The writer's thread only
  // (as watch's hook); never throws.
  bool room_for_new();

  // A write of the writer's connection failed for want of space: asks this
  // thread to copy the log into the file and truncate it.
  void short_of_space();

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages);
  // On the writer's thread: copies the rest of the log into the file, so
  // that the writer's next commit writes the log from its start.
  void start_over(const char* schema, int log_pages);
  // Bytes free on the disk for an unprivileged user, read again after
  // kFreshFor; the most there can be when they cannot be read.
  uint64_t free_bytes();
  void ask(bool truncate);
  void run();

  const std::string path_;
  const uint64_t reserve_;
  const LogLimits limits_;
  SqliteConnection* writer_ = nullptr;
  int page_size_ = 4096;
  // The writer's next forced start-over, when the last failed (a reader
  // kept to the log): once the log has this many pages.
  int force_again_at_ = 0;
  int last_log_pages_ = 0;  // at the last commit
  // This thread's last copy and flush, at start_over_at or more, were quick.
  std::atomic<bool> caught_up_{false};
  // The writer thread's reading of the free space.
  uint64_t free_ = 0;
  std::chrono::steady_clock::time_point read_at_{};
  bool short_ = false;        // below the reserve at the last look
  bool unreadable_ = false;   // the free space could not be read (said once)

  bool asked_ = false, truncate_ = false;  // under worker_'s lock
  Worker worker_;                          // last: it ends first
};

}  // namespace regserver
