#include "server/registrar/writer.h"

#include <algorithm>
#include <string>

#include "server/util/log.h"

namespace regserver {
namespace {

void settle_all(const std::vector<std::shared_ptr<Ticket>>& tickets, const std::string* code) {
  for (const auto& t : tickets) t->settle(code);
}

// After the n-th failure in a row: 10 ms, doubling, at most 1 s.
std::chrono::milliseconds back_off(unsigned failures) {
  const auto pause = std::chrono::milliseconds(10) * (1u << std::min(failures - 1, 7u));
  return std::min(pause, std::chrono::milliseconds(1000));
}

// A stop that ran out of time waits this much longer for its threads once
// the store is interrupted.
constexpr auto kInterruptGrace = std::chrono::seconds(2);

// Clients whose rates of new registrations are kept (about 130 bytes each).
constexpr size_t kRateClients = 16384;

// Upper bounds of the commit-time buckets, in microseconds (0.5 ms to 10 s),
// and of the commit-size buckets, in registrations.
const std::vector<uint64_t> kCommitMicros = {500,    1000,   2500,    5000,    10000,  25000, 50000,
                                             100000, 250000, 500000, 1000000, 2500000, 5000000,
                                             10000000};
const std::vector<uint64_t> kCommitSizes = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};

// What a commit that carries counts should take at most (CountBudget).
constexpr std::chrono::milliseconds kCountCommitTarget{20};

int64_t whole_seconds(Worker::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

namespace {

std::vector<std::unique_ptr<StoreLookup>> one(std::unique_ptr<StoreLookup> lookup) {
  std::vector<std::unique_ptr<StoreLookup>> all;
  all.push_back(std::move(lookup));
  return all;
}

}  // namespace

Writer::Writer(std::unique_ptr<StoreWriter> store, std::unique_ptr<StoreLookup> lookup,
               WriterLimits limits)
    : Writer(std::move(store), one(std::move(lookup)), limits) {}

Writer::Writer(std::unique_ptr<StoreWriter> store,
               std::vector<std::unique_ptr<StoreLookup>> lookups, WriterLimits limits)
    : store_(std::move(store)), limits_(limits), cache_(limits.cache_max),
      flusher_(store_->commit_sync(), cache_), deadlines_(limits.commit_wait),
      flush_found_(store_->commit_sync() && store_->shared_with_other_writers()),
      rate_(limits.new_per_minute, kRateClients), probe_at_(Clock::now() + limits_.probe_every),
      count_budget_(limits.batch_max, kCountCommitTarget),
      // The store was opened just now: it answered.
      answered_at_(Clock::now().time_since_epoch().count()),
      commit_micros_(kCommitMicros, 1e6), commit_size_(kCommitSizes),
      lookups_(std::move(lookups), limits.max_pending, limits.batch_max,
               [this](std::vector<Row>& rows, std::vector<FoundCode>& found) {
                 answer_found(rows, found);
               },
               [this](std::vector<Row>& rows) { queue_to_store(rows); }) {
  worker_.start("writer", [this] { run(); });
}

Writer::~Writer() { stop(); }

bool Writer::submit(Sighting s, std::shared_ptr<Ticket> ticket, std::optional<IpAddress> client) {
  if (!lookups_.submit(Job{std::move(s), ticket, client})) return false;
  deadlines_.watch(std::move(ticket));
  return true;
}

void Writer::answer_found(std::vector<Row>& rows, std::vector<FoundCode>& found) {
  std::vector<Owed> owed;
  owed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Sighting& s = rows[i].sighting;
    if (!count_resends(s.id, s.count, s.seen)) {
      settle_all(rows[i].tickets, nullptr);  // no room to count it: sent again later
      continue;
    }
    owed.push_back(Owed{s.id, std::move(found[i].code), std::move(rows[i].tickets),
                        std::move(found[i].stamp)});
  }
  flusher_.deliver(owed, /*needs_flush=*/flush_found_);
}

void Writer::queue_to_store(std::vector<Row>& rows) {
  {
    Worker::Lock lock = worker_.lock();
    for (Row& r : rows) {
      if (queue_.size() >= limits_.max_pending) {
        settle_all(r.tickets, nullptr);
        continue;
      }
      queue_.push_back(std::move(r));
    }
  }
  worker_.wake();
}

bool Writer::count_resend(const Identity& id, int64_t seen) { return count_resends(id, 1, seen); }

bool Writer::count_resends(const Identity& id, int64_t n, int64_t seen) {
  bool wake;
  {
    Worker::Lock lock = worker_.lock();
    if (worker_.stopping()) return false;
    auto it = counts_.find(id);
    if (it != counts_.end()) {
      it->second.add(n, seen);
      resends_.add(static_cast<uint64_t>(n));
      return true;
    }
    if (counts_.size() >= limits_.max_counts) return false;
    resends_.add(static_cast<uint64_t>(n));
    if (counts_.empty()) counts_due_ = Clock::now() + limits_.count_delay;
    counts_.emplace(id, SightingCount{n, seen});
    // The writer waits for the first count, and hurries once half the room
    // is taken.
    wake = counts_.size() == 1 || counts_.size() == limits_.max_counts / 2;
  }
  if (wake) worker_.wake();
  return true;
}

bool Writer::run_task(std::function<void(StoreWriter& store)> task) {
  {
    Worker::Lock lock = worker_.lock();
    if (worker_.stopping()) return false;
    tasks_.push_back(std::move(task));
  }
  worker_.wake();
  return true;
}

StopReport Writer::stop() {
  Clock::time_point deadline;
  {
    Worker::Lock lock = worker_.lock();
    if (!worker_.stopping()) stop_deadline_ = Clock::now() + limits_.stop_wait;
    deadline = stop_deadline_;
  }
  // The look-ups first: what they find is answered and counted, what they
  // do not is queued here, before this thread is asked to stop.
  const bool looked_up = lookups_.stop(deadline);
  worker_.ask_stop();
  // Out of time: whatever a thread waits for in the database fails now, and
  // the writer, seeing the deadline, gives up what is left.
  if (!looked_up || !worker_.join(deadline) || !flusher_.join(deadline)) {
    store_->interrupt();
    worker_.wake();
    const auto grace = Clock::now() + kInterruptGrace;
    if (!worker_.join(grace) || !flusher_.join(grace)) {
      Worker::Lock lock = worker_.lock();
      stop_report_.stuck = true;
      return stop_report_;  // joining would wait for ever: the caller exits
    }
  }
  Worker::Lock lock = worker_.lock();
  return stop_report_;
}

void Writer::run() {
  for (;;) {
    Round round = next_round();
    for (auto& task : round.tasks) {
      try {
        task(*store_);
      } catch (const std::exception& e) {
        log(LogLevel::kError, "a task of the writer failed: {}", LogText(e));
      }
    }
    if (round.give_up) give_up();
    if (round.give_up || round.done) break;
    if (round.probe) probe();
    else write(round.rows, round.counts_due);
  }
  flusher_.finish();  // the last answers are handed over
}

Writer::Round Writer::next_round() {
  Round round;
  Worker::Lock lock = worker_.lock();
  for (;;) {
    const auto now = Clock::now();
    const bool stopping = worker_.stopping();
    if (stopping && now >= stop_deadline_) {
      round.give_up = true;
      round.tasks.swap(tasks_);
      return round;
    }
    const bool may_commit = now >= retry_at_;
    const bool counts_due = !counts_.empty() && may_commit &&
                            (stopping || now >= counts_due_ ||
                             counts_.size() >= limits_.max_counts / 2);
    if (!queue_.empty() || !tasks_.empty() || counts_due || (carrying_ && may_commit)) {
      round.tasks.swap(tasks_);
      const size_t take = std::min(queue_.size(), limits_.batch_max);
      round.rows.reserve(take);
      for (size_t i = 0; i < take; ++i) {
        round.rows.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      round.counts_due = counts_due;
      return round;
    }
    if (stopping && counts_.empty() && !carrying_) {
      round.done = true;  // everything written
      return round;
    }
    if (!stopping && !carrying_ && now >= probe_at_) {
      round.probe = true;
      return round;
    }
    // Nothing to do before the next count is due, the back-off ends, or the
    // stop runs out of time.
    auto until = Clock::time_point::max();
    if (!counts_.empty()) until = std::max(counts_due_, retry_at_);
    if (carrying_) until = std::min(until, retry_at_);
    if (stopping) until = std::min(until, stop_deadline_);
    else if (!carrying_) until = std::min(until, probe_at_);
    const bool had_counts = !counts_.empty();
    worker_.wait(lock, [&] {
      return !queue_.empty() || !tasks_.empty() || had_counts != !counts_.empty() ||
             counts_.size() >= limits_.max_counts / 2;
    }, until);
  }
}

void Writer::write(std::vector<Row>& taken, bool counts_due) {
  // Looked up already (Lookups): these are stored, or counted where another
  // writer stored them meanwhile. Until a failure's back-off ends they wait
  // with the rows it left.
  merge_rows(carried_, std::move(taken));
  drop_abandoned(carried_);
  if (Clock::now() < retry_at_) {
    Worker::Lock lock = worker_.lock();
    carrying_ = !carried_.empty();
    return;
  }
  std::vector<Row> rows = std::move(carried_);
  carried_.clear();
  // Each client's rate of new registrations, charged once a registration
  // (a row carried past a failed commit was charged before).
  charge(rows);

  // New registrations are refused while the store has no room for them;
  // counts go on.
  if (!rows.empty()) {
    no_room_ = !store_->room_for_new();
    if (no_room_) {
      for (const Row& r : rows) settle_all(r.tickets, nullptr);
      rows.clear();
    }
  }

  std::vector<ResendCount> counts;
  if (counts_due) {
    Worker::Lock lock = worker_.lock();
    // At a stop, as many as a batch holds: every count must be written.
    counts = take_counts(counts_, rows,
                         worker_.stopping() ? limits_.batch_max : count_budget_.next());
  }
  if (rows.empty() && counts.empty()) {
    Worker::Lock lock = worker_.lock();
    carrying_ = false;
    return;
  }

  // New registrations and counts go in commits of their own, the new ones
  // first: their flush (and their answers) need not wait for the counts,
  // whose commit may be slow and, on PostgreSQL, waits for the disk.
  if (!rows.empty() && !store_new(rows)) {
    failed(std::move(rows), counts);
    return;
  }
  if (!counts.empty() && !commit({}, counts)) {
    failed({}, counts);
    return;
  }
  failures_ = 0;
  Worker::Lock lock = worker_.lock();
  carrying_ = false;
}

bool Writer::store_new(std::vector<Row>& rows) {
  order_rows(rows);
  std::vector<Sighting> fresh;
  fresh.reserve(rows.size());
  for (const Row& r : rows) fresh.push_back(r.sighting);
  flusher_.storing(fresh);
  std::vector<std::string> codes;
  if (!commit(fresh, {}, &codes)) return false;
  commit_size_.observe(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    // A row another instance stored meanwhile keeps its code: a resend.
    const bool stored_here = codes[i] == fresh[i].new_code;
    if (stored_here) new_registrations_.add();
    resends_.add(static_cast<uint64_t>(fresh[i].count - (stored_here ? 1 : 0)));
  }
  std::vector<Owed> owed;
  owed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    owed.push_back(Owed{rows[i].sighting.id, codes[i], std::move(rows[i].tickets)});
  rows.clear();
  flusher_.deliver(owed, /*needs_flush=*/false);
  return true;
}

bool Writer::commit(const std::vector<Sighting>& fresh, const std::vector<ResendCount>& counts,
                    std::vector<std::string>* codes) {
  const auto began = Clock::now();
  try {
    std::vector<std::string> stored = store_->record(fresh, counts);
    if (codes) *codes = std::move(stored);
  } catch (const std::exception& e) {
    commit_failing_ = true;
    note_failure(e, fresh.size(), counts.size());
    return false;
  }
  answered(true);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
  commit_micros_.observe(static_cast<uint64_t>(took.count()));
  if (!counts.empty()) count_budget_.spent(counts.size(), took);
  flusher_.committed();
  ++transactions_;
  rows_written_ += fresh.size() + counts.size();
  return true;
}

void Writer::note_failure(const std::exception& e, size_t rows, size_t counts) {
  ++retries_;
  ++failures_;
  failing();
  if (failures_ <= 3 || failures_ % 20 == 0)
    log(LogLevel::kWarning, "storing {} registrations and {} counts failed (attempt {}, retrying): {}",
        rows, counts, failures_, LogText(e));
}

void Writer::failed(std::vector<Row> rows, const std::vector<ResendCount>& counts) {
  retry_at_ = Clock::now() + back_off(failures_);
  merge_rows(carried_, std::move(rows));
  Worker::Lock lock = worker_.lock();
  if (counts_.empty() && !counts.empty()) counts_due_ = Clock::now();
  return_counts(counts_, counts);
  carrying_ = !carried_.empty();
}

void Writer::give_up() {
  std::vector<Row> queued;
  Counts counts;
  {
    Worker::Lock lock = worker_.lock();
    queued.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    counts.swap(counts_);
    carrying_ = false;
  }
  uint64_t refused = 0;
  merge_rows(carried_, std::move(queued));
  for (const Row& r : carried_)
    for (const auto& t : r.tickets) refused += t->settle(nullptr) ? 1 : 0;
  carried_.clear();
  int64_t resends = 0;
  for (const auto& [id, c] : counts) resends += c.count;
  Worker::Lock lock = worker_.lock();
  stop_report_.registrations_refused += refused;
  stop_report_.counts_lost += counts.size();
  stop_report_.resends_lost += resends;
}

void Writer::charge(std::vector<Row>& rows) {
  const auto now = Clock::now();
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    if (!r.charged && r.client && !rate_.allow(*r.client, now)) {
      settle_all(r.tickets, nullptr);
      rate_limited_.add();
      continue;
    }
    r.charged = true;
    if (kept != i) rows[kept] = std::move(r);
    ++kept;
  }
  rows.resize(kept);
}

void Writer::probe() {
  probe_at_ = Clock::now() + limits_.probe_every;
  try {
    store_->find_codes({Identity{}});
    answered(false);
  } catch (const std::exception& e) {
    if (failing_since_ == 0)
      log(LogLevel::kWarning, "the database does not answer: {}", LogText(e));
    failing();
  }
  no_room_ = !store_->room_for_new();
}

void Writer::answered(bool committed) {
  const auto now = Clock::now();
  answered_at_ = now.time_since_epoch().count();
  if (committed) commit_failing_ = false;
  // A look-up that works does not make up for commits that fail.
  if (!commit_failing_) failing_since_ = 0;
  probe_at_ = now + limits_.probe_every;
}

void Writer::failing() {
  if (failing_since_ == 0) failing_since_ = Clock::now().time_since_epoch().count();
}

std::optional<std::string> Writer::not_ready() {
  size_t queued;
  {
    Worker::Lock lock = worker_.lock();
    if (worker_.stopping()) return "stopping";
    queued = queue_.size();
  }
  queued += lookups_.waiting();
  const auto now = Clock::now();
  auto since = [now](Clock::rep ticks) { return now - Clock::time_point(Clock::duration(ticks)); };
  const Clock::rep failing = failing_since_;
  if (failing != 0 && since(failing) >= limits_.unready_after)
    return "storing has failed for " + std::to_string(whole_seconds(since(failing))) + " s";
  if (since(answered_at_) >= limits_.unready_after)
    return "the database has not answered for " + std::to_string(whole_seconds(since(answered_at_))) +
           " s";
  if (no_room_) return "no room for new registrations (the disk reserve is reached)";
  if (queued >= std::max<size_t>(limits_.max_pending / 2, 1))
    return std::to_string(queued) + " registrations wait for the writer (at most " +
           std::to_string(limits_.max_pending) + ")";
  return std::nullopt;
}

void Writer::collect(MetricsText& out) {
  size_t queued, waiting;
  {
    Worker::Lock lock = worker_.lock();
    queued = queue_.size();
    waiting = counts_.size();
  }
  out.counter("tandrel_new_registrations_total", "New registrations stored (new rows).",
              new_registrations_.value());
  out.counter("tandrel_resends_total",
              "Resends answered: sends of registrations stored already.", resends_.value());
  out.counter("tandrel_rate_limited_total",
              "New registrations refused (503) because their client had used up its rate.",
              rate_limited_.value());
  out.histogram("tandrel_commit_seconds", "Time a commit of the writer took (its transaction).",
                commit_micros_);
  out.histogram("tandrel_commit_registrations",
                "New registrations a commit stored, of commits that stored any.", commit_size_);
  out.counter("tandrel_commit_retries_total",
              "Look-ups and commits that failed and were tried again.", retries_.load());
  out.gauge("tandrel_queued_registrations",
            "Registrations waiting for the writer to look them up or store them.",
            static_cast<double>(queued));
  out.gauge("tandrel_queued_registrations_limit",
            "Registrations that may wait for the writer (--max-pending).",
            static_cast<double>(limits_.max_pending));
  out.gauge("tandrel_waiting_counts", "Registrations whose resends wait to be counted.",
            static_cast<double>(waiting));
  out.gauge("tandrel_waiting_counts_limit",
            "Registrations whose resends may wait to be counted (--max-counts).",
            static_cast<double>(limits_.max_counts));
  const CodeCache::Lookups lookups = cache_.lookups();
  out.family("tandrel_code_cache_lookups_total", MetricType::kCounter,
             "Look-ups of a request's code in the cache, by whether it was there.");
  out.sample(lookups.hits, {{"result", "hit"}});
  out.sample(lookups.misses, {{"result", "miss"}});
  out.gauge("tandrel_code_cache_codes", "Codes held in the cache (--cache-max).",
            static_cast<double>(cache_.size()));
}

}  // namespace regserver
