#pragma once
// Makes the PostgreSQL writer's commits durable, and says when that cannot
// be shown.
//
// The writer commits without waiting for the server's log flush
// (synchronous_commit off). A flush is a transaction of this connection's
// own that writes a record to the log (a transactional logical message: no
// table, no privilege) and commits synchronously, so it waits until the log
// is on disk up to its own commit record; the log is one stream, so every
// commit that returned before the flush began is on disk with it. (A
// transaction that writes nothing to the log, such as SELECT txid_current(),
// commits without waiting for any flush.)
//
// That holds only if the database did not crash between those commits and
// the flush: a crash loses commits not yet flushed, and a flush made after
// the restart would vouch for them wrongly. A crash ends every session, so
// the flush also checks that the writer's session (process id and start
// time) still exists: the commits made in it are then on disk. Commits of a
// session that ended before a flush covered them are in doubt for good; one
// sync reports them (their senders hear "not in time" and send again).
//
// A flush also tells which rows, found by any session, are durable: every
// transaction numbered below its snapshot's oldest running one had put its
// commit record into the log before the flush wrote its own, so the flush
// made it durable. A look-up's stamp (the row version's xmin, made 64-bit)
// below that horizon is therefore durable. A number compares only within
// one run of the database (its start time): a crash, a restore or another
// server gives a new run, and the stamps of a run no flush has finished in
// are not vouched for.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "server/store/postgres/connection.h"
#include "server/store/writer.h"

namespace regserver {

class PgCommitSync : public CommitSync {
 public:
  // Flushes on a connection of its own to `url` (made by the first sync),
  // each statement bounded by `statement_timeout`.
  PgCommitSync(std::string url, std::chrono::milliseconds statement_timeout);

  // The writer's side, on its thread: a session of the writer begins (after
  // each connection) ...
  void writer_session(std::string pid, std::string started);
  // ... and a commit in it returned.
  void committed();

  // Throws StoreError when the flush fails twice (the connection is made
  // again in between), or when commits of a writer's session that ended
  // before they were flushed are in doubt.
  void sync() override;

  // From any thread: whether `stamp` is below the horizon of the last flush
  // that finished, in the same run of the database.
  bool durable(const CommitStamp& stamp) const override;

  // From any thread: the flush under way fails, and every later one.
  void interrupt() { interrupter_.fire(); }

 private:
  struct Session {
    std::string pid, started;
    uint64_t first_commit = 1;  // the number of its first commit
  };

  struct Flushed {
    bool writer_alive;  // the writer's session was still there
    CommitStamp horizon;  // every commit numbered below it is durable
  };
  // Flushes the log. A failure re-makes the connection and tries once more.
  Flushed flush(const Session& writer);

  const std::string url_;
  const std::chrono::milliseconds statement_timeout_;
  std::mutex mutex_;  // guards the three below
  Session session_;
  uint64_t commits_ = 0, settled_ = 0;  // commits made; commits shown durable or given up
  std::mutex flush_mutex_;  // one flush at a time, on conn_
  PgConn conn_;
  Interrupter interrupter_;
  mutable std::mutex horizon_mutex_;
  CommitStamp horizon_;  // of the last flush that finished
};

}  // namespace regserver
