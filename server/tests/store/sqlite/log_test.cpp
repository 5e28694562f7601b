// The SQLite store's write-ahead log, written through the layer that
// gathers a commit's frames into one write (store/sqlite/wal_buffer.cpp), on
// real files: other connections see every commit whole while commits go
// on; a write that fails fails its commit and answers nobody; a kill -9
// before, during or after any of the log's writes leaves a sound file that
// holds every commit that returned; under commits and reads that never
// pause the log still starts over. Faults are planned in the system's own
// file layer underneath (its pwrite replaced through xSetSystemCall), so
// the layer and SQLite above it are the real ones.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/core/settings.h"
#include "server/store/sqlite/checkpointer.h"
#include "server/store/sqlite/connection.h"
#include "server/store/sqlite/handles.h"
#include "server/store/open.h"
#include "server/store/store.h"
#include "server/registrar/writer.h"
#include "server/tests/support/child.h"
#include "server/tests/support/sightings.h"
#include "server/tests/support/temp_dir.h"

namespace regserver {
namespace {

// --- Faults in the system's file layer, for writes to a log ("-wal") ---

enum class Fault {
  kNone,
  kFail,           // the write fails with `error`
  kShortThenFail,  // half of it is written, then the rest fails with `error`
  kFailAll,        // this and every later write fails with `error`
  kKillBefore,     // SIGKILL before the write
  kKillHalfway,    // SIGKILL after half of it is written
  kKillAfter,      // SIGKILL after it is written whole
};

struct FaultPlan {
  Fault fault = Fault::kNone;
  int at = 1;          // the at-th log write from the plan's start
  int error = ENOSPC;
};

std::mutex g_plan_mutex;
FaultPlan g_plan;
int g_log_writes = 0;       // since the plan began
bool g_fail_next = false;   // the rest of a short write
sqlite3_syscall_ptr g_real_pwrite64 = nullptr;

using Pwrite64 = ssize_t (*)(int, const void*, size_t, off_t);

bool is_log(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 4 && std::memcmp(target + n - 4, "-wal", 4) == 0;
}

ssize_t faulty_pwrite64(int fd, const void* data, size_t n, off_t at) {
  const auto write = [&](size_t bytes) {
    return reinterpret_cast<Pwrite64>(g_real_pwrite64)(fd, data, bytes, at);
  };
  Fault fault = Fault::kNone;
  int error = 0;
  {
    std::lock_guard lock(g_plan_mutex);
    if ((g_plan.fault != Fault::kNone || g_fail_next) && is_log(fd)) {
      error = g_plan.error;
      if (g_fail_next || g_plan.fault == Fault::kFailAll) {
        fault = Fault::kFail;
        g_fail_next = false;
      } else if (++g_log_writes == g_plan.at) {
        fault = g_plan.fault;
        g_plan.fault = Fault::kNone;
        g_fail_next = fault == Fault::kShortThenFail;
      }
    }
  }
  switch (fault) {
    case Fault::kNone:
    case Fault::kFailAll:
      return write(n);
    case Fault::kFail:
      errno = error;
      return -1;
    case Fault::kShortThenFail:
      return write(n / 2);
    case Fault::kKillBefore:
      break;
    case Fault::kKillHalfway:
      write(n / 2);
      break;
    case Fault::kKillAfter:
      write(n);
      break;
  }
  ::raise(SIGKILL);
  return -1;
}

// Plans the next fault (Fault::kNone: none); counts log writes afresh.
void plan_fault(FaultPlan plan) {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    g_real_pwrite64 = system->xGetSystemCall(system, "pwrite64");
    ASSERT_NE(g_real_pwrite64, nullptr) << "the system's file layer has no pwrite64";
    system->xSetSystemCall(system, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&faulty_pwrite64));
  });
  std::lock_guard lock(g_plan_mutex);
  g_plan = plan;
  g_log_writes = 0;
  g_fail_next = false;
}

// --- Databases and what they hold ---

// A database file in a directory of its own.
class DatabaseDir {
 public:
  std::string database() const { return dir_.path() + "/registrations.sqlite"; }

 private:
  test::TempDir dir_{"tandrel-log"};
};

// A connection of its own (as the console's), read-only.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    sqlite3* raw = nullptr;
    rc_ = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(raw);
    if (rc_ == SQLITE_OK) sqlite3_busy_timeout(raw, 10000);
  }
  // The first column of each row of `sql` as text; a failure fails the test
  // and returns nothing.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* raw = nullptr;
    int rc = rc_ == SQLITE_OK ? sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) : rc_;
    SqliteStmt st(raw);
    while (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(raw, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc))
                    << " [" << rc << "]";
      return {};
    }
    return out;
  }
  int64_t number(const std::string& sql) {
    const std::vector<std::string> rows = column(sql);
    return rows.empty() ? -1 : std::atoll(rows[0].c_str());
  }
  // "ok", or what the integrity check found.
  std::string integrity() {
    std::string out;
    for (const std::string& line : column("PRAGMA integrity_check")) out += line + "\n";
    return out == "ok\n" ? "ok" : out;
  }

 private:
  int rc_ = SQLITE_OK;
  SqliteDb db_;
};

std::unique_ptr<StoreWriter> open_writer(const std::string& path) {
  DatabaseTarget target = default_settings().database;
  target.sqlite_path = path;
  target.sqlite_reserve = 0;
  return open_store_writer(target);
}

std::unique_ptr<StoreLookup> open_lookup(const std::string& path) {
  DatabaseTarget target = default_settings().database;
  target.sqlite_path = path;
  target.sqlite_reserve = 0;
  return open_store_lookup(target);
}

// Commit c stores rows_in(c) registrations named "k<c>-<i>": most a few
// rows (one gathered write), every fourth 600 (several).
int rows_in(int c) { return c % 4 == 2 ? 600 : 1 + c % 3; }

std::vector<Sighting> commit_batch(int c) {
  std::vector<Sighting> batch;
  for (int i = 0; i < rows_in(c); ++i)
    batch.push_back(test_sighting("k" + std::to_string(c) + "-" + std::to_string(i), 1000 + c));
  std::sort(batch.begin(), batch.end(),
            [](const Sighting& a, const Sighting& b) { return identity_less(a.id, b.id); });
  return batch;
}

// The stored rows of each commit (by the "k<c>-" of their names).
std::map<int, int> rows_by_commit(Reader& reader) {
  std::map<int, int> rows;
  for (const std::string& name :
       reader.column("SELECT CAST(fname AS TEXT) FROM registrations WHERE fname >= CAST('k' AS BLOB)"
                     " AND fname < CAST('l' AS BLOB)"))
    ++rows[std::atoi(name.c_str() + 1)];
  return rows;
}

// --- The tests ---

// A writer commits batches of every size (some far larger than one gathered
// write), each with a resend count on one ledger row, while two other
// connections read: in every snapshot the ledger's count (commits made) and
// the number of rows agree, and the file checks sound. A reader that saw a
// commit before its frames were written would read stale or missing log
// pages.
TEST(SqliteLog, OtherConnectionsSeeEveryCommitWholeWhileCommitsGoOn) {
  DatabaseDir dir;
  constexpr int kCommits = 400;
  std::vector<int64_t> rows_after(kCommits + 1, 1);  // rows once the ledger has n counts
  for (int c = 1; c <= kCommits; ++c) rows_after[c] = rows_after[c - 1] + rows_in(c);

  auto store = open_writer(dir.database());
  const Sighting ledger = test_sighting("ledger");
  store->record({ledger}, {});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mismatches{0};
  auto read = [&] {
    Reader reader(dir.database());
    for (int i = 0; !done; ++i) {
      const std::vector<std::string> seen = reader.column(
          "SELECT (SELECT resends FROM registrations WHERE fname = CAST('ledger' AS BLOB))"
          " || ' ' || (SELECT count(*) FROM registrations)");
      if (seen.empty()) {
        ++mismatches;
        return;
      }
      const int64_t commits = std::atoll(seen[0].c_str());
      const int64_t rows = std::atoll(seen[0].c_str() + seen[0].find(' ') + 1);
      if (commits < 0 || commits > kCommits || rows != rows_after[commits]) {
        if (++mismatches <= 3)
          ADD_FAILURE() << "a snapshot with " << commits << " counted commits holds " << rows
                        << " rows, not " << (commits >= 0 && commits <= kCommits ? rows_after[commits] : -1);
      }
      if (i % 50 == 0 && reader.column("PRAGMA quick_check") != std::vector<std::string>{"ok"}) {
        ++mismatches;
        ADD_FAILURE() << "the file does not check sound after " << commits << " commits";
      }
      ++reads;
    }
  };
  std::thread a(read), b(read);
  for (int c = 1; c <= kCommits && mismatches == 0; ++c)
    store->record(commit_batch(c), {ResendCount{ledger.id, 1, 1000 + c}});
  done = true;
  a.join();
  b.join();
  std::printf("%d snapshots read during %d commits\n", reads.load(), kCommits);
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(reads, 0);
  Reader after(dir.database());
  EXPECT_EQ(after.number("SELECT count(*) FROM registrations"), rows_after[kCommits]);
}

// A write of the log that fails, wherever it falls in a commit, fails that
// commit with the system's error (nothing of it seen, by the writer or any
// other connection, now or after reopening); the next commit succeeds.
TEST(SqliteLog, AFailedWriteFailsItsCommitAndLeavesTheStoreAsItWas) {
  struct Case {
    const char* what;
    int commit;  // its batch (rows_in)
    FaultPlan plan;
    int code;    // SQLite's result code
  };
  const Case cases[] = {
      {"a small commit's one write, disk full", 1, {Fault::kFail, 1, ENOSPC}, SQLITE_FULL},
      {"a small commit's one write, I/O error", 3, {Fault::kFail, 1, EIO}, SQLITE_IOERR_WRITE},
      {"a small commit's write half done, then disk full", 5, {Fault::kShortThenFail, 1, ENOSPC},
       SQLITE_FULL},
      {"a large commit's first write", 2, {Fault::kFail, 1, EIO}, SQLITE_IOERR_WRITE},
      {"a large commit's second write (the first is in the file)", 6, {Fault::kFail, 2, ENOSPC},
       SQLITE_FULL},
      {"a large commit's third write half done", 10, {Fault::kShortThenFail, 3, ENOSPC}, SQLITE_FULL},
  };
  DatabaseDir dir;
  std::map<int, int> committed;  // what should be stored: commit -> rows
  {
    auto store = open_writer(dir.database());
    Reader reader(dir.database());
    int good = 100;  // commits that succeed, between the failing ones
    for (const Case& c : cases) {
      store->record(commit_batch(good), {});
      committed[good] = rows_in(good);
      ++good;
      plan_fault(c.plan);
      try {
        store->record(commit_batch(c.commit), {});
        ADD_FAILURE() << c.what << ": the commit returned";
      } catch (const StoreError& e) {
        EXPECT_EQ(e.code(), std::to_string(c.code)) << c.what << ": " << e.what();
      }
      plan_fault({});
      EXPECT_EQ(store->find_codes({commit_batch(c.commit)[0].id}).at(0), "") << c.what;
      EXPECT_EQ(rows_by_commit(reader), committed) << c.what;
      store->record(commit_batch(good), {});  // the next one goes through
      committed[good] = rows_in(good);
      ++good;
      EXPECT_EQ(rows_by_commit(reader), committed) << "after " << c.what;
    }
  }
  auto reopened = open_writer(dir.database());
  Reader reader(dir.database());
  EXPECT_EQ(reader.integrity(), "ok");
  EXPECT_EQ(rows_by_commit(reader), committed);
}

// Through the writer: while every write of the log fails, a new
// registration is answered "not in time" and never with a code; once the
// log can be written, its resend is stored once and answered with its code.
TEST(SqliteLog, AFailingLogAnswersNoRegistrationWithACode) {
  DatabaseDir dir;
  WriterLimits limits = writer_limits(default_settings());
  limits.commit_wait = std::chrono::milliseconds(300);
  const Sighting fresh = test_sighting("while-failing");
  {
    std::unique_ptr<StoreWriter> store = open_writer(dir.database());  // creates the store first
    Writer writer(std::move(store), open_lookup(dir.database()), limits);
    std::mutex mutex;
    std::vector<std::string> answers;  // "" for "not in time"
    auto answer = [&](const std::string* code) {
      std::lock_guard lock(mutex);
      answers.push_back(code ? *code : "");
    };
    plan_fault({Fault::kFailAll, 1, ENOSPC});
    ASSERT_TRUE(writer.submit(fresh, std::make_shared<Ticket>(answer)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mutex);
      if (!answers.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // retries go on meanwhile
    plan_fault({});
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(answers, std::vector<std::string>{""}) << "answered while no commit could be written";
    }
    Sighting again = fresh;
    again.new_code = new_registration_code();
    ASSERT_TRUE(writer.submit(again, std::make_shared<Ticket>(answer)));
    writer.stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], again.new_code) << "stored by its resend";
  }
  Reader reader(dir.database());
  EXPECT_EQ(reader.number("SELECT count(*) FROM registrations WHERE fname = CAST('while-failing' AS BLOB)"), 1);
  EXPECT_EQ(reader.integrity(), "ok");
}

// A child process commits batches (reporting each commit once it returns,
// and again once the log is flushed) until it is killed at a chosen point:
// before one of the log's writes (its frames gathered, none written),
// halfway through it, right after it (before the commit returns), or in
// its own loop after a commit returned or was flushed. Each child carries
// on the same database, opened and recovered by the one before. After
// each: the file checks sound, every commit is whole or absent, the ones
// present are a run from the first, and every one reported is among them.
TEST(SqliteLog, KillAtAnyPointKeepsEveryCommitThatReturned) {
  struct Case {
    const char* what;
    Fault fault;             // at log write `at` ...
    int after_return = -1;   // ... or in the loop, after the n-th commit returned
    int after_flush = -1;    // ... or after the n-th commit's flush
  };
  const Case cases[] = {
      {"before a log write", Fault::kKillBefore},
      {"halfway through a log write", Fault::kKillHalfway},
      {"after a log write", Fault::kKillAfter},
      {"after a commit returned", Fault::kNone, 1},
      {"after a commit returned", Fault::kNone, 2},
      {"after a commit's flush", Fault::kNone, -1, 2},
  };
  constexpr int kWrites = 14;  // kill points 1..kWrites (the first is the open's own)
  constexpr int kCommitsEach = 12;
  DatabaseDir dir;
  open_writer(dir.database());  // the schema: every child has a database to recover
  int next = 0;     // the next commit's number
  int children = 0;
  for (const Case& c : cases) {
    for (int at = 1; at <= (c.fault == Fault::kNone ? 1 : kWrites); ++at) {
      SCOPED_TRACE(std::string(c.what) + ", point " + std::to_string(at));
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      const int first = next;
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(report[0]);
        plan_fault({c.fault, at, ENOSPC});
        auto say = [&](char what, int commit) {
          const std::string line = std::string(1, what) + std::to_string(commit) + "\n";
          if (::write(report[1], line.data(), line.size()) < 0) ::_exit(4);
        };
        try {
          auto store = open_writer(dir.database());
          const auto sync = store->commit_sync();
          for (int k = 0; k < kCommitsEach; ++k) {
            store->record(commit_batch(first + k), {});
            say('R', first + k);
            if (k == c.after_return) ::raise(SIGKILL);
            sync->sync();
            say('S', first + k);
            if (k == c.after_flush) ::raise(SIGKILL);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "child: %s\n", e.what());
          ::_exit(3);
        }
        ::_exit(0);  // never killed: the plan missed
      }
      ++children;
      ::close(report[1]);
      const test::ChildEnd end = test::wait_for_child(pid, report[0]);
      const std::string& reported = end.reported;
      ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL)
          << "the child was not killed: status " << end.status;

      int returned = first - 1, flushed = first - 1;
      for (size_t at_line = 0; at_line < reported.size();) {
        const size_t line_end = reported.find('\n', at_line);
        const int commit = std::atoi(reported.c_str() + at_line + 1);
        (reported[at_line] == 'R' ? returned : flushed) = commit;
        at_line = line_end + 1;
      }
      Reader reader(dir.database());
      ASSERT_EQ(reader.integrity(), "ok");
      const std::map<int, int> rows = rows_by_commit(reader);
      int present = 0;
      for (const auto& [commit, n] : rows) {
        EXPECT_EQ(commit, present) << "commits present: a gap before " << commit;
        EXPECT_EQ(n, rows_in(commit)) << "commit " << commit << " is not whole";
        present = commit + 1;
      }
      EXPECT_GT(present, returned) << "commit " << returned << " returned (" << flushed
                                   << " flushed) but is not stored";
      next = present;
      if (HasFailure()) return;
    }
  }
  std::printf("%d children killed, %d commits kept\n", children, next);
}

// A writer's connection with the checkpoints' rules at small limits, on a
// table of random keys (each commit of kRows changes a few pages at random
// places), and what its log did: the salts its header had (a new one each
// time it started over) and the most pages it held.
class LogUnderCommits {
 public:
  static constexpr int kRows = 8;
  static LogLimits limits() {
    LogLimits l;
    l.ask_at = 100;
    l.start_over_at = 300;
    l.force_at = 1000;
    return l;
  }

  LogUnderCommits() : writer_(path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    writer_.limit_lock_waits(std::chrono::seconds(10));
    writer_.exec("PRAGMA journal_mode=WAL");
    writer_.exec("PRAGMA synchronous=NORMAL");
    writer_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k BLOB UNIQUE, v BLOB)");
    insert_ = writer_.prepare("INSERT INTO t (k, v) VALUES (randomblob(16), randomblob(300))");
    checkpointer_ = std::make_unique<SqliteCheckpointer>(path(), 0, limits());
    checkpointer_->watch(writer_);
  }

  std::string path() const { return dir_.database(); }

  // Makes `n` commits, looking at the log after each.
  void commit(int n) {
    for (int c = 0; c < n; ++c, ++commits_) {
      writer_.in_transaction("BEGIN IMMEDIATE", [&] {
        for (int i = 0; i < kRows; ++i) {
          sqlite3_reset(insert_.get());
          writer_.step(insert_.get());
        }
      });
      std::string header(32, '\0');
      std::ifstream(path() + "-wal", std::ios::binary).read(header.data(), 32);
      salts_.insert(header.substr(16, 8));
      constexpr int kFrame = 24 + 4096;  // a frame's header and its page
      std::error_code ec;
      longest_ = std::max<int64_t>(longest_, std::filesystem::file_size(path() + "-wal", ec) / kFrame);
    }
  }
  size_t restarts() const { return salts_.size() - 1; }
  int64_t longest() const { return longest_; }

  // Every row committed is there, and the file checks sound.
  void expect_whole() {
    Reader after(path());
    EXPECT_EQ(after.number("SELECT count(*) FROM t"), int64_t{commits_} * kRows);
    EXPECT_EQ(after.integrity(), "ok");
  }

 private:
  DatabaseDir dir_;
  SqliteConnection writer_;
  SqliteStmt insert_;
  std::unique_ptr<SqliteCheckpointer> checkpointer_;
  int commits_ = 0;
  std::set<std::string> salts_;
  int64_t longest_ = 0;
};

// The log's length under commits that never pause while two readers never
// stop: the checkpoint thread alone never reaches its end, so the log would
// grow for ever; the writer has it start over (its header's salt changes)
// again and again, and it never holds many more pages than the writer's
// limit (what is committed during one copy of the thread's, or after a try
// that a reader held up, comes on top). Nothing committed is lost on the
// way.
TEST(SqliteLog, UnderSteadyCommitsAndReadsTheLogStartsOverAndStaysShort) {
  LogUnderCommits log;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Each reader keeps its snapshot a millisecond, so that one of the two
  // always reads an older commit than the last (as look-ups on a busy
  // server do).
  auto read = [&] {
    Reader reader(log.path());
    while (!done) {
      reader.column("BEGIN");
      reader.number("SELECT count(*) FROM t WHERE k = randomblob(16)");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reader.column("COMMIT");
      ++reads;
    }
  };
  std::thread a(read), b(read);
  constexpr int kCommits = 3000;
  log.commit(kCommits);
  done = true;
  a.join();
  b.join();
  std::printf("%d commits, %d reads: the log started over %zu times, held %lld pages at most\n",
              kCommits, reads.load(), log.restarts(), static_cast<long long>(log.longest()));
  EXPECT_GT(reads, 0);
  // About 30,000 pages in all: left to the thread, the log starts over a
  // few times at most and holds most of them. (A copy of the thread's
  // takes as long as the disk's flush, so the pages on top vary.)
  EXPECT_GE(log.restarts(), 10u);
  EXPECT_LE(log.longest(), 10 * LogUnderCommits::limits().force_at);
  log.expect_whole();
}

// A reader that keeps one snapshot while the log grows past the writer's
// limit (as a long export does) keeps it from starting over, and commits
// go on meanwhile; once it has ended, the log starts over again.
TEST(SqliteLog, AReaderThatKeepsItsSnapshotDelaysTheLogsStartOnlyWhileItReads) {
  LogUnderCommits log;
  log.commit(10);
  Reader reader(log.path());
  reader.column("BEGIN");
  const int64_t before = reader.number("SELECT count(*) FROM t");
  log.commit(500);  // some 4 times the writer's limit in pages
  const size_t restarts_while_reading = log.restarts();
  const int64_t longest_while_reading = log.longest();
  EXPECT_EQ(reader.number("SELECT count(*) FROM t"), before);  // its snapshot held
  reader.column("COMMIT");
  log.commit(500);
  std::printf("while the reader read: %zu restarts, %lld pages; after: %zu restarts\n",
              restarts_while_reading, static_cast<long long>(longest_while_reading),
              log.restarts());
  EXPECT_GT(longest_while_reading, LogUnderCommits::limits().force_at);
  EXPECT_GT(log.restarts(), restarts_while_reading);
  log.expect_whole();
}

}  // namespace
}  // namespace regserver
