#pragma once
// The writer's side of a store: looks registrations up, stores and counts
// them, erases them. Each back end implements it on a read-write
// connection; open.h opens one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/store/commit_stamp.h"
#include "server/store/store.h"

namespace regserver {

// What makes a store's commits durable when record() returns before they
// are on disk. Safe to use on another thread while the store goes on.
class CommitSync {
 public:
  virtual ~CommitSync() = default;
  // Returns once every commit that returned before the call is on disk.
  // Throws StoreError when that cannot be known (the disk failed).
  virtual void sync() = 0;
  // Whether the commit `stamp` names (a look-up's, on any connection to
  // the store) came before a sync that has finished, and so is durable.
  // False when that cannot be told.
  virtual bool durable(const CommitStamp& /*stamp*/) const { return false; }
};

// A read-write connection to the registration database, which it creates
// or migrates when opened. Not thread-safe: one user at a time (interrupt()
// excepted). Every method throws StoreError on a database failure.
class StoreWriter {
 public:
  virtual ~StoreWriter() = default;

  // The stored code of each identity, in order; "" for one not stored. An
  // index look-up per identity.
  virtual std::vector<std::string> find_codes(const std::vector<Identity>& ids) = 0;

  // nullptr when record() commits durably before it returns. Else what
  // makes its commits durable: the caller tells no one of a commit before a
  // sync begun after it has returned (and can go on committing meanwhile).
  virtual std::shared_ptr<CommitSync> commit_sync() { return nullptr; }

  // Whether new registrations may be stored now: false while the store's
  // disk is short of its free-space reserve. Counts, look-ups and erasures
  // go on regardless. Never throws.
  virtual bool room_for_new() { return true; }

  // Whether other processes commit to this database too: a row that a
  // look-up finds may then be committed and not yet durable, so its answer
  // waits for a sync begun after the look-up (unless CommitSync::durable()
  // vouches for the commit that wrote it).
  virtual bool shared_with_other_writers() const { return false; }

  // From any thread: the statement or sync under way fails soon with a
  // StoreError, and so does every later one (a stop that ran out of time).
  virtual void interrupt() {}

  // In one transaction, committed when it returns (durably, unless
  // commit_sync() says otherwise; a commit that carries counts is as
  // durable when it returns as the database itself: those resends were
  // answered already, and nothing else would write them): stores each
  // sighting of `fresh` not stored yet (first and last seen `seen`, resends
  // count-1), adds count resends to each one already stored, and adds each
  // of `counts` to its stored registration (a count for one not stored is
  // ignored). Identities are distinct within and across both lists, each
  // list sorted by identity (so that concurrent writers lock rows in one
  // order). Returns the stored code of each sighting of `fresh`, in order.
  // On failure nothing is stored.
  virtual std::vector<std::string> record(const std::vector<Sighting>& fresh,
                                          const std::vector<ResendCount>& counts) = 0;

  // Erases every registration whose code is `code`, or whose e-mail is
  // `email` (letters A-Z folded), in one durable transaction: the row goes,
  // and a tombstone keeps its identity and code alone, so that a resend of
  // it is answered with its code, counted, and never stored again. The
  // freed space is overwritten (SQLite: secure_delete). What the database's
  // own files still hold of it, reclaim_erased() (open.h) clears. Before
  // the commit, each registration it erases is appended to the target's
  // erasure journal (erasure_journal.h) and flushed; a journal that cannot
  // be written fails the erasure (StoreError) and nothing is erased.
  virtual Erasure erase(const std::string& code, const std::string& email) = 0;

  // Deletes up to `limit` registrations last seen before `before` (Unix
  // time), the longest unseen first, as erase() deletes them but without a
  // tombstone: a later sighting of one is stored anew, with a new code. One
  // durable transaction; the figures lose what the rows added to them.
  // Returns the identities deleted (fewer than `limit`: no other is due).
  virtual std::vector<Identity> expire(int64_t before, size_t limit) = 0;
};

}  // namespace regserver
