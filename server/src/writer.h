#pragma once
// The one writer of an instance: stores new registrations in batches (group
// commit) and counts resends, on its own thread; answers each new
// registration once its commit is durable, or with "not in time" when the
// commit takes longer than allowed. Where the store leaves durability to a
// separate flush, a second thread flushes while the writer commits the next
// batch, and answers after the flush.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/src/code_cache.h"
#include "server/src/store.h"

namespace regserver {

// Bounds of the writer.
struct WriterLimits {
  size_t max_pending = 10000;      // new registrations waiting for a commit; beyond: refused
  size_t batch_max = 1000;         // new registrations in one transaction
  size_t cache_max = 100000;       // codes kept in memory
  size_t max_counts = 100000;      // registrations whose resends wait to be counted; beyond: refused
  std::chrono::milliseconds count_delay{1000};  // longest wait of resend counts alone
  std::chrono::milliseconds commit_wait{5000};  // longest wait of a registration for its commit
};

// One new registration waiting for its answer. The answer is given exactly
// once: with the stored code after the commit, or with nullptr when the
// commit did not happen in time (or the writer stopped without storing it).
class Ticket {
 public:
  using Answer = std::function<void(const std::string* code)>;
  explicit Ticket(Answer answer) : answer_(std::move(answer)) {}

  // Gives the answer unless it was given already; returns whether it did.
  bool settle(const std::string* code) {
    if (settled_.exchange(true)) return false;
    answer_(code);
    return true;
  }
  bool settled() const { return settled_.load(); }

 private:
  std::atomic<bool> settled_{false};
  Answer answer_;
};

// Sightings of one registration: how many, and the latest (Unix time).
struct SightingCount {
  int64_t count = 0, seen = 0;
  void add(int64_t n, int64_t at) {
    count += n;
    seen = std::max(seen, at);
  }
  void add(const SightingCount& other) { add(other.count, other.seen); }
};

class Writer {
 public:
  // Starts the writer thread and the commit-wait watch. Reads nothing at
  // start: codes come into the cache as registrations are stored or looked up.
  Writer(std::unique_ptr<Store> store, WriterLimits limits);
  // Stops as stop() does.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The code of a registration known to be stored, if it is in the cache.
  std::optional<std::string> known_code(const Identity& id) { return cache_.find(id); }

  // Queues a registration not found in the cache. The writer looks it up:
  // stored already → the ticket is answered at once with its code and the
  // sighting counted as a resend; not stored → it is stored, and the ticket
  // answered after the commit. Returns false, leaving the ticket alone, when
  // max_pending are waiting or the writer is stopping.
  bool submit(Sighting s, std::shared_ptr<Ticket> ticket);

  // Counts one resend of a registration known to be stored, seen at `seen`.
  // Counts of one registration are merged while they wait; they are written
  // with the next commit, or after count_delay, and never dropped: a failed
  // commit is retried. Returns false (nothing counted) when max_counts
  // registrations already wait to be counted or the writer is stopping.
  bool count_resend(const Identity& id, int64_t seen);

  // Runs `task` on the writer's thread with its store, between commits (an
  // erasure). Returns false, without running it, when the writer is
  // stopping. A StoreError thrown by the task is the task's to report.
  bool run_task(std::function<void(Store& store)> task);

  // Commits made, rows written (new or counted) and retried attempts so far.
  uint64_t transactions() const { return transactions_; }
  uint64_t rows_written() const { return rows_written_; }
  uint64_t retries() const { return retries_; }

  // Refuses further work, commits everything queued, answers every ticket,
  // and joins the threads. Idempotent.
  void stop();

 private:
  struct Job {
    Sighting sighting;
    std::shared_ptr<Ticket> ticket;
  };
  using Count = SightingCount;
  using Counts = std::unordered_map<Identity, Count, IdentityHash>;

  // Answers owed for one registration: with `code` (cached first), once the
  // commits made so far are durable.
  struct Owed {
    Identity id;
    std::string code;
    std::vector<std::shared_ptr<Ticket>> tickets;
  };

  void run();
  void watch();
  // Answers `owed` now when every commit so far is durable; else hands them
  // to the sync thread, which answers them after its next flush.
  void deliver(std::vector<Owed>& owed);
  // The sync thread: flushes the store's commits and answers what they owed.
  void sync_loop();
  // Answers each of `owed` with its code, cached first; or, when its commit
  // may not be durable, with "not in time".
  void answer(std::vector<Owed>& owed, bool durable);
  // Stores a batch: looks up `jobs`, answers those stored already, stores
  // the rest with `counts`. With `flush` false, counts are written only if
  // there is something to store anyway; else they go back to wait.
  void write(std::vector<Job>& jobs, Counts& counts, bool flush);
  // Adds `from` to the waiting counts; empties `from`. Needs mutex_ held.
  void merge_counts(Counts& from);
  // Moves up to batch_max waiting counts into `into`. Needs mutex_ held.
  void take_counts(Counts& into);

  std::unique_ptr<Store> store_;
  const WriterLimits limits_;
  CodeCache cache_;
  // Null when the store's commits are durable when they return; else the
  // sync thread's flush, with the commits made and those known durable.
  std::shared_ptr<CommitSync> sync_;
  std::atomic<uint64_t> committed_{0}, synced_{0};
  std::mutex sync_mutex_;
  std::condition_variable sync_wake_;
  std::vector<Owed> owed_;  // waiting for the next flush
  bool sync_stopping_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::deque<std::function<void(Store&)>> tasks_;
  Counts counts_;
  std::chrono::steady_clock::time_point counts_due_;  // when the waiting counts must be written
  bool stopping_ = false;

  // Tickets in the order they came, each with its deadline.
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Ticket>>> watched_;
  bool watch_stopping_ = false;

  std::atomic<uint64_t> transactions_{0}, rows_written_{0}, retries_{0};
  std::thread thread_, watch_thread_, sync_thread_;
};

}  // namespace regserver
