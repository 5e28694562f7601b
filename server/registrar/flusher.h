#pragma once
// Answers owed to new registrations and to look-ups, given once the commits
// they wait for are durable. Where the store leaves durability to a
// separate flush, a thread of its own flushes while the writer commits the
// next batch, and answers what every commit made before the flush began
// owed; a flush that fails answers them "not in time".

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/core/registration.h"
#include "server/registrar/code_cache.h"
#include "server/registrar/ticket.h"
#include "server/store/writer.h"
#include "server/util/worker.h"

namespace regserver {

// The answer owed for one registration: with `code`, cached first.
struct Owed {
  Identity id;
  std::string code;
  std::vector<std::shared_ptr<Ticket>> tickets;
  CommitStamp stamp = {};  // a look-up's: the commit that wrote what it found
};

class Flusher {
 public:
  // `sync` null: every commit is durable when it returns. Answered codes
  // go into `cache` (which must outlive this). Starts the thread if needed.
  Flusher(std::shared_ptr<CommitSync> sync, CodeCache& cache);
  // Stops as finish() and join() do.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // The writer is about to commit `fresh` (new registrations): until a
  // flush after that commit has finished, a look-up that finds one of them
  // may have read it from a commit not yet durable. Call before the commit.
  void storing(const std::vector<Sighting>& fresh);

  // The writer made a commit (it returned).
  void committed() { ++committed_; }

  // Answers `owed` (emptied): the writer's own new registrations, or what
  // look-ups found stored. Each at once, unless `needs_flush` (the store
  // has other writers, whose commits this one cannot know) or it is one of
  // those storing() named whose flush has not finished; those after a flush
  // begun after this call. One whose stamp a finished flush vouches for
  // goes at once all the same. A registration stored earlier waits for no
  // commit under way, of new registrations or of counts.
  void deliver(std::vector<Owed>& owed, bool needs_flush);

  // Nothing more will be delivered: the thread answers what it holds and
  // ends. Idempotent.
  void finish() { worker_.ask_stop(); }
  // Waits for the thread to end, at most until `deadline`; true once ended.
  bool join(Worker::Clock::time_point deadline) { return worker_.join(deadline); }

 private:
  void run();
  // Answers each of `owed` with its code, cached first; or, when its commit
  // may not be durable, "not in time".
  void answer(std::vector<Owed>& owed, bool durable);
  // Queues `owed` (emptied) for the next flush.
  void await_flush(std::vector<Owed>& owed);
  // Every commit up to number `upto` is durable: its registrations leave
  // unsynced_.
  void synced_up_to(uint64_t upto);

  const std::shared_ptr<CommitSync> sync_;
  CodeCache& cache_;
  std::atomic<uint64_t> committed_{0};
  std::vector<Owed> owed_;  // under worker_'s lock: waiting for the next flush
  // The registrations of commits not yet known durable: how many such
  // commits hold each, and each with the number its commit has (or will
  // have, as committed_ counts), oldest first.
  std::mutex unsynced_mutex_;
  std::unordered_map<Identity, int, IdentityHash> unsynced_;
  std::deque<std::pair<uint64_t, Identity>> unsynced_order_;
  Worker worker_;           // last: it ends first
};

}  // namespace regserver
