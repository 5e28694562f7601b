// The SQLite store's files as a machine that stops at any moment (a power
// cut, a kernel panic) leaves them: only what was flushed is sure to be on
// the disk, and any part of what was not may be there too. A child writes
// commits the way the server's writer does (the layer that gathers a
// commit's log frames, the checkpoint thread with its restarts of the log,
// the log's flush on another call) while a reader keeps snapshots, and
// every write, truncation and flush it makes to the database and its log is
// recorded as it happens. It is killed at a chosen point; the files are
// then rebuilt from the record as the disk could hold them, and must check
// sound and keep every commit whose flush returned.
//
// Writes and truncations are caught in the system's file layer under SQLite
// (xSetSystemCall); flushes by defining fdatasync and fsync here, which the
// store's code and libsqlite3 then call.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/store/sqlite/checkpointer.h"
#include "server/store/sqlite/connection.h"
#include "server/store/sqlite/handles.h"
#include "server/store/sqlite/log_sync.h"
#include "server/store/sqlite/wal_buffer.h"
#include "server/tests/support/child.h"
#include "server/tests/support/files.h"
#include "server/tests/support/temp_dir.h"

namespace regserver {
namespace {

// --- The record: what the child did to the two files, in order ---

enum class Op : uint8_t {
  kWrite = 'W',       // bytes at an offset (as written, whole)
  kTruncate = 'T',    // the file cut to `offset` bytes
  kFlushBegan = 'B',  // a flush began (`offset`: its number)
  kFlushEnded = 'E',  // ... and returned success
};

// Written and read by this program only: in its own layout.
struct RecordHeader {
  Op op;
  uint8_t file;   // 0 the database, 1 its log
  uint32_t size;  // bytes of data after the header
  int64_t offset;
};

struct Recorder {
  std::mutex mutex;
  int out = -1;  // the record's file; -1: not recording
  std::string paths[2];
  int64_t operations = 0;  // writes, truncations and flushes so far
  int64_t kill_at = 0;     // SIGKILL before this operation (0: never)
  int64_t flushes = 0;
  sqlite3_syscall_ptr real_pwrite64 = nullptr;
  sqlite3_syscall_ptr real_ftruncate = nullptr;
};
Recorder g_recorder;

// 0 or 1 for the database or its log; -1 for any other file.
int file_of(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return -1;
  const std::string path(target, static_cast<size_t>(n));
  for (int i = 0; i < 2; ++i)
    if (path == g_recorder.paths[i]) return i;
  return -1;
}

// Under the recorder's lock: the next operation, or the end.
void next_operation() {
  if (++g_recorder.operations == g_recorder.kill_at) ::raise(SIGKILL);
}

// Under the recorder's lock. A record cut short by the kill is ignored
// when read.
void record(Op op, int file, int64_t offset, const void* data = nullptr, size_t size = 0) {
  RecordHeader h{op, static_cast<uint8_t>(file), static_cast<uint32_t>(size), offset};
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  bytes.append(static_cast<const char*>(data), size);
  if (::write(g_recorder.out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ::_exit(5);
}

ssize_t recorded_pwrite64(int fd, const void* data, size_t n, off_t at) {
  using Real = ssize_t (*)(int, const void*, size_t, off_t);
  const auto real = reinterpret_cast<Real>(g_recorder.real_pwrite64);
  const int file = g_recorder.out < 0 ? -1 : file_of(fd);
  if (file < 0) return real(fd, data, n, at);
  // The write and its record under one lock: a flush that begins after the
  // write is recorded after it.
  std::lock_guard lock(g_recorder.mutex);
  next_operation();
  const ssize_t done = real(fd, data, n, at);
  if (done > 0) record(Op::kWrite, file, at, data, static_cast<size_t>(done));
  return done;
}

int recorded_ftruncate(int fd, off_t size) {
  using Real = int (*)(int, off_t);
  const auto real = reinterpret_cast<Real>(g_recorder.real_ftruncate);
  const int file = g_recorder.out < 0 ? -1 : file_of(fd);
  if (file < 0) return real(fd, size);
  std::lock_guard lock(g_recorder.mutex);
  next_operation();
  const int rc = real(fd, size);
  if (rc == 0) record(Op::kTruncate, file, size);
  return rc;
}

using Flush = int (*)(int);

// The system's own `name` (fdatasync or fsync), under this program's.
Flush system_flush(const char* name) { return reinterpret_cast<Flush>(::dlsym(RTLD_NEXT, name)); }

int recorded_flush(Flush real, int fd) {
  const int file = g_recorder.out < 0 ? -1 : file_of(fd);
  if (file < 0) return real(fd);
  int64_t number;
  {
    std::lock_guard lock(g_recorder.mutex);
    next_operation();
    number = ++g_recorder.flushes;
    record(Op::kFlushBegan, file, number);
  }
  const int rc = real(fd);
  const int saved = errno;
  if (rc == 0) {
    std::lock_guard lock(g_recorder.mutex);
    record(Op::kFlushEnded, file, number);
  }
  errno = saved;
  return rc;
}

// Records from now on what is done to `database` and its log, into `out`;
// kills the process before operation `kill_at` (0: never).
void start_recording(const std::string& database, const std::string& out, int64_t kill_at) {
  sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
  g_recorder.real_pwrite64 = system->xGetSystemCall(system, "pwrite64");
  g_recorder.real_ftruncate = system->xGetSystemCall(system, "ftruncate");
  if (!g_recorder.real_pwrite64 || !g_recorder.real_ftruncate) ::_exit(6);
  system->xSetSystemCall(system, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&recorded_pwrite64));
  system->xSetSystemCall(system, "ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(&recorded_ftruncate));
  g_recorder.paths[0] = std::filesystem::canonical(database).string();
  g_recorder.paths[1] = g_recorder.paths[0] + "-wal";
  g_recorder.kill_at = kill_at;
  g_recorder.out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (g_recorder.out < 0) ::_exit(7);
}

}  // namespace
}  // namespace regserver

// Every flush of the program comes here first (the store's own, and
// libsqlite3's, which binds to the program's definitions).
extern "C" int fdatasync(int fd) {
  static const regserver::Flush real = regserver::system_flush("fdatasync");
  return regserver::recorded_flush(real, fd);
}
extern "C" int fsync(int fd) {
  static const regserver::Flush real = regserver::system_flush("fsync");
  return regserver::recorded_flush(real, fd);
}

namespace regserver {
namespace {

// --- The disk after the cut ---

struct Operation {
  Op op;
  int64_t offset;
  std::string data;
};

// Each file's operations, and how many of them a finished flush covers.
struct FileHistory {
  std::vector<Operation> operations;
  size_t flushed = 0;  // operations[0, flushed) are surely on the disk
  std::map<int64_t, size_t> flushes_under_way;  // number -> operations before it
};

struct History {
  FileHistory files[2];
  int restarts = 0;  // writes of the log's header after its first
};

History read_record(const std::string& path) {
  const std::string bytes = test::file_bytes(path);
  History h;
  int headers = 0;
  for (size_t at = 0; at + sizeof(RecordHeader) <= bytes.size();) {
    RecordHeader r;
    std::memcpy(&r, bytes.data() + at, sizeof r);
    if (at + sizeof r + r.size > bytes.size() || r.file > 1) break;  // cut short by the kill
    FileHistory& f = h.files[r.file];
    switch (r.op) {
      case Op::kWrite:
        if (r.file == 1 && r.offset == 0) ++headers;
        [[fallthrough]];
      case Op::kTruncate:
        f.operations.push_back({r.op, r.offset, bytes.substr(at + sizeof r, r.size)});
        break;
      case Op::kFlushBegan:
        f.flushes_under_way[r.offset] = f.operations.size();
        break;
      case Op::kFlushEnded:
        f.flushed = std::max(f.flushed, f.flushes_under_way[r.offset]);
        f.flushes_under_way.erase(r.offset);
        break;
    }
    at += sizeof r + r.size;
  }
  h.restarts = std::max(0, headers - 1);
  return h;
}

// How much of what was not flushed the disk kept.
enum class Kept { kNothing, kSomeSectors };

// Applies `o` to `image`: whole, or (not flushed) each 512-byte sector of a
// write, or a truncation, at random. A write past the end lengthens the
// file even where none of its sectors were kept (zeros, as a file system
// that kept the new length but not the data shows them).
void apply(std::string& image, const Operation& o, bool whole, std::mt19937& random) {
  auto kept = [&] { return whole || random() % 2 == 0; };
  if (o.op == Op::kTruncate) {
    if (kept()) image.resize(static_cast<size_t>(o.offset));
    return;
  }
  const size_t end = static_cast<size_t>(o.offset) + o.data.size();
  if (image.size() < end) image.resize(end);
  for (size_t from = 0; from < o.data.size();) {
    const size_t at = static_cast<size_t>(o.offset) + from;
    const size_t to = std::min(o.data.size(), from + 512 - at % 512);
    if (kept()) image.replace(at, to - from, o.data, from, to - from);
    from = to;
  }
}

// The file as the disk holds it after the cut, from `image` as it was
// before the child began.
std::string after_cut(const FileHistory& f, std::string image, Kept unflushed, std::mt19937& random) {
  for (size_t i = 0; i < f.operations.size(); ++i) {
    const bool flushed = i < f.flushed;
    if (flushed || unflushed == Kept::kSomeSectors) apply(image, f.operations[i], flushed, random);
  }
  return image;
}

// --- The child's work ---

constexpr int kRows = 8;      // a commit's
constexpr int kCommits = 400;  // a child's

LogLimits small_limits() {
  LogLimits l;
  l.ask_at = 50;
  l.start_over_at = 150;
  l.force_at = 500;
  return l;
}

void create_database(const std::string& path) {
  SqliteConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, c INTEGER NOT NULL, k BLOB NOT NULL UNIQUE,"
          " v BLOB NOT NULL)");
}  // its last connection closed: the log copied in and gone

// In the child: commits as the server's writer makes them, each reported
// on `report` once it returned ('R') and once its flush returned ('F').
[[noreturn]] void write_commits(const std::string& path, int report) {
  auto say = [report](char what, int commit) {
    const std::string line = std::string(1, what) + std::to_string(commit) + "\n";
    if (::write(report, line.data(), line.size()) < 0) ::_exit(4);
  };
  try {
    SqliteConnection writer(path, SQLITE_OPEN_READWRITE, wal_buffer_vfs());
    writer.limit_lock_waits(std::chrono::seconds(10));
    writer.exec("PRAGMA journal_mode=WAL");
    writer.exec("PRAGMA synchronous=NORMAL");
    SqliteCheckpointer checkpointer(path, 0, small_limits());
    checkpointer.watch(writer);
    SqliteLogSync log(path);
    SqliteStmt insert =
        writer.prepare("INSERT INTO t (c, k, v) VALUES (?1, randomblob(16), randomblob(300))");
    // A reader keeps a snapshot a moment at a time, as look-ups do: the
    // checkpoint thread's copies then stop short of the log's end.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      SqliteConnection db(path, SQLITE_OPEN_READONLY);
      db.limit_lock_waits(std::chrono::seconds(10));
      SqliteStmt count = db.prepare("SELECT count(*) FROM t WHERE k = randomblob(16)");
      while (!done) {
        db.exec("BEGIN");
        db.step(count.get());
        sqlite3_reset(count.get());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        db.exec("COMMIT");
      }
    });
    for (int c = 0; c < kCommits; ++c) {
      writer.in_transaction("BEGIN IMMEDIATE", [&] {
        for (int i = 0; i < kRows; ++i) {
          sqlite3_reset(insert.get());
          writer.bind_int(insert.get(), 1, c);
          writer.step(insert.get());
        }
        sqlite3_reset(insert.get());
      });
      say('R', c);
      log.sync();
      say('F', c);
    }
    done = true;
    reader.join();
    sqlite3_wal_hook(writer.get(), nullptr, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    ::_exit(3);
  }
  ::_exit(0);
}

struct ChildRun {
  bool killed = false;
  int flushed = -1;  // the last commit whose flush returned
  History history;
};

// Forks a child that writes commits into a copy of `initial` in `dir`,
// recording what it does; kills it before operation `kill_at` (0: never).
ChildRun run_child(const std::string& dir, const std::string& initial, int64_t kill_at) {
  const std::string database = dir + "/registrations.sqlite", record_path = dir + "/record";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  std::ofstream(database, std::ios::binary) << initial;
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(report[0]);
    start_recording(database, record_path, kill_at);
    write_commits(database, report[1]);
  }
  ::close(report[1]);
  const test::ChildEnd end = test::wait_for_child(pid, report[0]);
  ChildRun run;
  run.killed = WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL;
  if (!run.killed && !(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0))
    throw std::runtime_error("the child failed: status " + std::to_string(end.status));
  const std::string& reported = end.reported;
  for (size_t at = 0; at < reported.size();) {
    const size_t line_end = reported.find('\n', at);
    if (reported[at] == 'F') run.flushed = std::atoi(reported.c_str() + at + 1);
    at = line_end + 1;
  }
  run.history = read_record(record_path);
  return run;
}

// Rows of each commit in the database at `path` (and its log beside it),
// and what its integrity check says ("ok"), or why it could not be read.
std::map<int64_t, int64_t> rows_by_commit(const std::string& path, std::string& integrity) {
  std::map<int64_t, int64_t> rows;
  integrity.clear();
  try {
    SqliteConnection db(path, SQLITE_OPEN_READWRITE);
    SqliteStmt check = db.prepare("PRAGMA integrity_check");
    while (db.step(check.get()))
      integrity += reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    SqliteStmt by_commit = db.prepare("SELECT c, count(*) FROM t GROUP BY c ORDER BY c");
    while (db.step(by_commit.get()))
      rows[sqlite3_column_int64(by_commit.get(), 0)] = sqlite3_column_int64(by_commit.get(), 1);
  } catch (const std::exception& e) {
    integrity += std::string(integrity.empty() ? "" : "; ") + e.what();
  }
  return rows;
}

// --- The test ---

// Cut points spread over a whole run (its operation count measured first,
// with no cut), each with the disk keeping nothing unflushed, then some
// sectors of it: every time, the files check sound, the commits there are
// the first ones, each whole, and every commit whose flush returned is
// among them. The runs go through restarts of the log.
TEST(SqlitePowerCut, AtAnyPointTheFilesCheckSoundAndKeepEveryFlushedCommit) {
  test::TempDir dir("tandrel-cut");
  ASSERT_FALSE(dir.path().empty());
  const std::string seed_db = dir.path() + "/initial.sqlite";
  create_database(seed_db);
  const std::string initial = test::file_bytes(seed_db);
  ASSERT_FALSE(initial.empty());
  const std::string work = dir.path() + "/work", after = dir.path() + "/after";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(after);

  const ChildRun whole = run_child(work, initial, 0);
  ASSERT_FALSE(whole.killed);
  ASSERT_EQ(whole.flushed, kCommits - 1);
  int64_t operations = 0;
  for (const FileHistory& f : whole.history.files) operations += static_cast<int64_t>(f.operations.size());
  std::printf("a whole run: %lld writes and truncations, %d restarts of the log\n",
              static_cast<long long>(operations), whole.history.restarts);
  ASSERT_GE(whole.history.restarts, 2) << "the runs must go through restarts of the log";

  constexpr int kCuts = 40;
  int cut_runs = 0, after_restart = 0, kept_commits = 0;
  for (int cut = 1; cut <= kCuts; ++cut) {
    // Flushes count as operations too: the points spread over about the
    // whole run (a run's count varies with its timing; one past its end is
    // a cut after it).
    const int64_t kill_at = operations * cut / kCuts + cut;
    const ChildRun run = run_child(work, initial, kill_at);
    cut_runs += run.killed;
    after_restart += run.killed && run.history.restarts > 0;
    for (const Kept kept : {Kept::kNothing, Kept::kSomeSectors}) {
      SCOPED_TRACE("cut before operation " + std::to_string(kill_at) + ", unflushed kept: " +
                   (kept == Kept::kNothing ? "nothing" : "some sectors"));
      std::mt19937 random(static_cast<unsigned>(cut));
      const std::string database = after + "/registrations.sqlite";
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
      std::ofstream(database, std::ios::binary)
          << after_cut(run.history.files[0], initial, kept, random);
      std::ofstream(database + "-wal", std::ios::binary)
          << after_cut(run.history.files[1], std::string(), kept, random);
      std::string integrity;
      const std::map<int64_t, int64_t> rows = rows_by_commit(database, integrity);
      EXPECT_EQ(integrity, "ok");
      int64_t present = 0;
      for (const auto& [commit, n] : rows) {
        EXPECT_EQ(commit, present) << "commits present: a gap before " << commit;
        EXPECT_EQ(n, kRows) << "commit " << commit << " is not whole";
        present = commit + 1;
      }
      EXPECT_GT(present, run.flushed) << "commit " << run.flushed << " was flushed but is lost";
      kept_commits += static_cast<int>(present);
      if (HasFailure()) return;
    }
  }
  std::printf("%d of %d runs cut short, %d of them after the log had started over; %d commits"
              " kept in all\n", cut_runs, kCuts, after_restart, kept_commits);
  EXPECT_GE(cut_runs, kCuts / 2);
  EXPECT_GE(after_restart, kCuts / 4);
}

}  // namespace
}  // namespace regserver
