#pragma once
// The one writer of an instance: stores new registrations in batches (group
// commit) and counts resends, on its own thread; answers each new
// registration once its commit is durable (through the Flusher), or with
// "not in time" when the commit takes longer than allowed (Deadlines). A
// commit that fails is tried again later with everything it held, while new
// registrations go on being looked up (those stored already are answered
// meanwhile). Which rows and counts a batch holds is batch.h's. A client
// past its rate of new registrations (NewRegistrationRate) is refused
// them; its resends are not limited. When idle it asks the store for a row
// every second, so that its readiness says whether the database answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/address.h"
#include "server/registrar/batch.h"
#include "server/registrar/code_cache.h"
#include "server/registrar/deadlines.h"
#include "server/registrar/flusher.h"
#include "server/registrar/lookups.h"
#include "server/registrar/new_rate.h"
#include "server/registrar/ticket.h"
#include "server/registrar/writer_limits.h"
#include "server/store/lookup.h"
#include "server/store/store.h"
#include "server/store/writer.h"
#include "server/util/metrics.h"
#include "server/util/worker.h"

namespace regserver {

// What a stop could not write.
struct StopReport {
  uint64_t registrations_refused = 0;  // answered "not in time" because the stop ran out of time
  uint64_t counts_lost = 0;            // registrations whose answered resends went uncounted
  int64_t resends_lost = 0;            // those resends
  bool stuck = false;                  // a thread did not return even when interrupted
};

class Writer {
 public:
  // Starts the writer thread, the look-ups (a thread on each of `lookups`,
  // connections of their own, at least one), the flush and the commit-wait
  // watch. Reads nothing at start: codes come into the cache as
  // registrations are stored or looked up.
  Writer(std::unique_ptr<StoreWriter> store, std::vector<std::unique_ptr<StoreLookup>> lookups,
         WriterLimits limits);
  // The same with one look-up thread.
  Writer(std::unique_ptr<StoreWriter> store, std::unique_ptr<StoreLookup> lookup,
         WriterLimits limits);
  // Stops as stop() does.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The code of a registration known to be stored, if it is in the cache.
  std::optional<std::string> known_code(const Identity& id) { return cache_.find(id); }

  // Drops the cached code of a registration deleted from the store (an
  // expired one): a later sighting is looked up, and stored anew. From any
  // thread.
  void forget_code(const Identity& id) { cache_.forget(id); }

  // Queues a registration not found in the cache, from `client` (as
  // rate_client() gives it; none: no rate applies). It is looked up (never
  // waiting for the writer's commits): stored already → the ticket is
  // answered with its code and the sighting counted as a resend; not stored
  // → it is stored, and the ticket answered after the commit, unless the
  // client has used up its rate of new registrations
  // (limits.new_per_minute): then it is answered "not in time" and nothing
  // is stored. Either way within commit_wait, or "not in time". Returns
  // false, leaving the ticket alone, when max_pending wait to be looked up
  // or it is stopping.
  bool submit(Sighting s, std::shared_ptr<Ticket> ticket,
              std::optional<IpAddress> client = std::nullopt);

  // Counts one resend of a registration known to be stored, seen at `seen`.
  // Counts of one registration are merged while they wait; they are written
  // within count_delay, in a commit that is durable when it returns, and
  // never dropped while the server runs: a failed commit is retried.
  // Returns false (nothing counted) when max_counts registrations already
  // wait to be counted or the writer is stopping.
  bool count_resend(const Identity& id, int64_t seen);
  // The same for `n` resends.
  bool count_resends(const Identity& id, int64_t n, int64_t seen);

  // Runs `task` on the writer's thread with its store, between commits (an
  // erasure). Returns false, without running it, when the writer is
  // stopping. A StoreError thrown by the task is the task's to report.
  bool run_task(std::function<void(StoreWriter& store)> task);

  // Commits made, rows written (new or counted) and failed attempts so far.
  uint64_t transactions() const { return transactions_; }
  uint64_t rows_written() const { return rows_written_; }
  uint64_t retries() const { return retries_; }

  // Why registrations cannot be relied on here now, as one short line
  // without any registration's value: stopping; the store has not answered
  // (a look-up, a commit, or the probe made after limits.probe_every of
  // idleness) for limits.unready_after, or has failed every attempt for as
  // long; no room for new rows; or the queue holds half of max_pending.
  // nullopt when none of these holds. Any thread; takes the writer's lock
  // for a moment.
  std::optional<std::string> not_ready();

  // Adds the writer's families to `out` (see README.md, "Metrics"): new
  // registrations and resends, refusals by rate, commit time and size,
  // retries, what waits, the cache's look-ups. Any thread.
  void collect(MetricsText& out);

  // Refuses further work and commits everything queued, for at most
  // limits.stop_wait; then interrupts the store, answers everyone still
  // waiting "not in time" and gives up the counts not yet written. Joins the
  // threads (unless one is stuck even so). Returns what it gave up; a second
  // call returns the same.
  StopReport stop();

 private:
  using Clock = Worker::Clock;

  // What the writer thread takes from the queue for one round.
  struct Round {
    std::vector<Row> rows;
    std::deque<std::function<void(StoreWriter&)>> tasks;
    bool counts_due = false;  // the waiting counts are to be written now
    bool probe = false;       // nothing to do for a while: ask the store whether it answers
    bool give_up = false;     // stopping, and out of time
    bool done = false;        // stopping, and nothing is left
  };

  void run();
  // Waits for work and takes it.
  Round next_round();
  // Stores `rows` and those carried_, with the counts due, unless a
  // failure's back-off still runs.
  void write(std::vector<Row>& rows, bool counts_due);
  // Found by the look-ups: counted, and answered once durable.
  void answer_found(std::vector<Row>& rows, std::vector<FoundCode>& found);
  // Not found by the look-ups: to be stored (beyond max_pending waiting:
  // "not in time").
  void queue_to_store(std::vector<Row>& rows);
  // Stores the new registrations of `rows` in a commit of their own and
  // hands their answers to the flusher (`rows` emptied). False when the
  // commit failed (`rows` untouched).
  bool store_new(std::vector<Row>& rows);
  // One commit of `fresh` and `counts`, measured; the codes of `fresh` go
  // to `codes`. False when it failed (noted by note_failure()).
  bool commit(const std::vector<Sighting>& fresh, const std::vector<ResendCount>& counts,
              std::vector<std::string>* codes = nullptr);
  // A commit failed: counted and logged.
  void note_failure(const std::exception& e, size_t rows, size_t counts);
  // After a failed commit: `rows` are carried, `counts` wait again, and
  // nothing is committed before the back-off has passed.
  void failed(std::vector<Row> rows, const std::vector<ResendCount>& counts);
  // Stopping and out of time: everyone still waiting is answered "not in
  // time", the waiting counts are given up (and reported).
  void give_up();
  // Refuses the new registrations of `rows` whose clients have used up
  // their rate (answered "not in time", left out); the rest are charged.
  void charge(std::vector<Row>& rows);
  // Looks a row up to see that the store answers.
  void probe();
  // The store answered (`committed`: to a commit), or failed to.
  void answered(bool committed);
  void failing();

  std::unique_ptr<StoreWriter> store_;
  const WriterLimits limits_;
  CodeCache cache_;
  Flusher flusher_;
  Deadlines deadlines_;
  // Rows found by a look-up are answered only after a flush begun after it
  // (another instance's commit may be visible before it is durable), unless
  // a finished flush vouches for the commit that wrote them.
  const bool flush_found_;

  // Only the writer thread's: rows of a failed commit, tried again after
  // the back-off, and when that back-off ends; the rates of new
  // registrations; when the store is next probed.
  std::vector<Row> carried_;
  Clock::time_point retry_at_{};
  unsigned failures_ = 0;
  NewRegistrationRate rate_;
  Clock::time_point probe_at_;
  bool commit_failing_ = false;  // the last commit failed
  // How many waiting counts a commit takes: about 20 ms of counting, so
  // that the new registrations queued behind it wait little however slow a
  // count has become.
  CountBudget count_budget_;

  // Under worker_'s lock:
  std::deque<Row> queue_;
  std::deque<std::function<void(StoreWriter&)>> tasks_;
  Counts counts_;
  Clock::time_point counts_due_;  // when the waiting counts must be written
  bool carrying_ = false;         // carried_ is not empty (for next_round's wait)
  Clock::time_point stop_deadline_;
  StopReport stop_report_;

  std::atomic<uint64_t> transactions_{0}, rows_written_{0}, retries_{0};
  // Written by the writer thread, read by not_ready() and collect():
  // Clock ticks of the store's last answer, and of the first failure since
  // (0: none).
  std::atomic<Clock::rep> answered_at_, failing_since_{0};
  std::atomic<bool> no_room_{false};
  Counter new_registrations_, resends_, rate_limited_;
  Histogram commit_micros_, commit_size_;
  Worker worker_;
  Lookups lookups_;  // last: it ends first (stop() has stopped it before)
};

}  // namespace regserver
