#pragma once
// Checkpoints of a SQLite database's write-ahead log on a thread and a
// connection of their own, so that the writer never stops to copy the log
// into the file: the writer's commit hook asks, this thread copies.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace regserver {

class SqliteCheckpointer {
 public:
  // Log pages after which a commit asks for a checkpoint, and after which
  // the writer checkpoints by itself (this thread has fallen behind).
  static constexpr int kAskAt = 10000;    // about 40 MiB of log
  static constexpr int kForceAt = 100000;

  // For the database file at `path`; opens its connection on the first
  // checkpoint. Starts the thread.
  explicit SqliteCheckpointer(std::string path);
  // Stops and joins the thread (a checkpoint underway finishes first).
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Installs the commit hook on the writer's connection `db`: after each
  // commit, a log of kAskAt pages or more asks this thread for a
  // checkpoint, one of kForceAt pages is checkpointed there and then.
  void watch(sqlite3* db);

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages);
  void run();

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false, stopping_ = false;
  std::thread thread_;
};

}  // namespace regserver
