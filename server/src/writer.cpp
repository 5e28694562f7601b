#include "server/src/writer.h"

#include <algorithm>
#include <cstdio>

namespace regserver {
namespace {

// One row of a batch: a registration and everyone waiting for it.
struct Row {
  Sighting sighting;
  std::vector<std::shared_ptr<Ticket>> tickets;
  SightingCount counted;  // resends of it that were waiting to be counted
  bool abandoned() const {
    return std::all_of(tickets.begin(), tickets.end(),
                       [](const std::shared_ptr<Ticket>& t) { return t->settled(); });
  }
};

void settle_all(const std::vector<std::shared_ptr<Ticket>>& tickets, const std::string* code) {
  for (const auto& t : tickets) t->settle(code);
}

}  // namespace

Writer::Writer(std::unique_ptr<Store> store, WriterLimits limits)
    : store_(std::move(store)), limits_(limits), cache_(limits.cache_max),
      sync_(store_->commit_sync()) {
  if (sync_) sync_thread_ = std::thread([this] { sync_loop(); });
  thread_ = std::thread([this] { run(); });
  watch_thread_ = std::thread([this] { watch(); });
}

Writer::~Writer() { stop(); }

bool Writer::submit(Sighting s, std::shared_ptr<Ticket> ticket) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= limits_.max_pending) return false;
    queue_.push_back(Job{std::move(s), ticket});
  }
  wake_.notify_one();
  bool first;
  {
    std::lock_guard lock(watch_mutex_);
    watched_.emplace_back(std::chrono::steady_clock::now() + limits_.commit_wait,
                          std::move(ticket));
    first = watched_.size() == 1;
  }
  if (first) watch_wake_.notify_one();
  return true;
}

bool Writer::count_resend(const Identity& id, int64_t seen) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    auto it = counts_.find(id);
    if (it != counts_.end()) {
      it->second.add(1, seen);
      return true;
    }
    if (counts_.size() >= limits_.max_counts) return false;
    if (counts_.empty()) counts_due_ = std::chrono::steady_clock::now() + limits_.count_delay;
    counts_.emplace(id, Count{1, seen});
    // The writer waits for the first count, and hurries once half the room
    // is taken.
    wake = counts_.size() == 1 || counts_.size() == limits_.max_counts / 2;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool Writer::run_task(std::function<void(Store& store)> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void Writer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(sync_mutex_);
    sync_stopping_ = true;
  }
  sync_wake_.notify_all();
  if (sync_thread_.joinable()) sync_thread_.join();
  {
    std::lock_guard lock(watch_mutex_);
    watch_stopping_ = true;
  }
  watch_wake_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
}

void Writer::run() {
  for (;;) {
    std::vector<Job> jobs;
    Counts counts;
    bool flush;
    std::deque<std::function<void(Store&)>> tasks;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] {
        return stopping_ || !queue_.empty() || !counts_.empty() || !tasks_.empty();
      });
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
      try {
        task(*store_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tandrel-server: a task of the writer failed: %s\n", e.what());
      }
    }
    {
      std::unique_lock lock(mutex_);
      // Counts alone wait up to count_delay, so that many share one commit;
      // registrations waiting for their answer go at once.
      if (queue_.empty() && !counts_.empty() && !stopping_) {
        wake_.wait_until(lock, counts_due_, [this] {
          return stopping_ || !queue_.empty() || !tasks_.empty() ||
                 counts_.size() >= limits_.max_counts / 2;
        });
      }
      if (!tasks_.empty() && queue_.empty() && std::chrono::steady_clock::now() < counts_due_ &&
          !stopping_)
        continue;  // a task came while counts waited: run it first
      if (queue_.empty() && counts_.empty()) {
        if (stopping_ && tasks_.empty()) return;  // stopping, all written
        continue;
      }
      const size_t take = std::min(queue_.size(), limits_.batch_max);
      jobs.reserve(take);
      for (size_t i = 0; i < take; ++i) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      flush = stopping_ || counts_.size() >= limits_.max_counts / 2 ||
              std::chrono::steady_clock::now() >= counts_due_;
      if (flush) take_counts(counts);
    }
    write(jobs, counts, flush);
  }
}

void Writer::merge_counts(Counts& from) {
  if (counts_.empty() && !from.empty())
    counts_due_ = std::chrono::steady_clock::now() + limits_.count_delay;
  for (const auto& [id, c] : from) counts_[id].add(c);
  from.clear();
}

void Writer::take_counts(Counts& into) {
  // At most batch_max a commit, so that look-ups and new registrations never
  // wait long behind a large flush; the rest go with the next one.
  size_t room = limits_.batch_max;
  for (auto it = counts_.begin(); it != counts_.end() && room > 0; --room) {
    into[it->first].add(it->second);
    it = counts_.erase(it);
  }
}

void Writer::write(std::vector<Job>& jobs, Counts& counts, bool flush) {
  // One row per identity: a registration sent twice at once is one row.
  std::vector<Row> rows;
  {
    std::unordered_map<Identity, size_t, IdentityHash> row_of;
    for (Job& j : jobs) {
      auto [it, fresh] = row_of.emplace(j.sighting.id, rows.size());
      if (fresh) {
        rows.push_back(Row{std::move(j.sighting), {}, {}});
      } else {
        Sighting& s = rows[it->second].sighting;
        s.count += j.sighting.count;
        s.seen = std::max(s.seen, j.sighting.seen);
      }
      rows[it->second].tickets.push_back(std::move(j.ticket));
    }
  }

  for (unsigned attempt = 0;; ++attempt) {
    try {
      // Registrations whose every sender was already told "not in time"
      // are left out: nothing of them is stored, and they come again.
      // (Counts that went with such a row go back to the counts.)
      for (Row& r : rows) {
        if (!r.abandoned() || r.counted.count == 0) continue;
        counts[r.sighting.id].add(r.counted);
        r.counted = {};
      }
      rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return r.abandoned(); }),
                 rows.end());

      // Those stored already (by an earlier commit, or by another instance)
      // are answered now and counted as resends.
      if (!rows.empty()) {
        std::vector<Identity> ids;
        ids.reserve(rows.size());
        for (const Row& r : rows) ids.push_back(r.sighting.id);
        const std::vector<std::string> stored = store_->find_codes(ids);
        std::vector<Owed> owed;
        size_t kept = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
          if (stored[i].empty()) {
            if (kept != i) rows[kept] = std::move(rows[i]);
            ++kept;
            continue;
          }
          const Sighting& s = rows[i].sighting;
          Count& c = counts[s.id];
          c.add(s.count, s.seen);
          c.add(rows[i].counted);
          // Stored by a commit that may still be on its way to the disk.
          owed.push_back(Owed{s.id, stored[i], std::move(rows[i].tickets)});
        }
        rows.resize(kept);
        deliver(owed);
      }

      if (!flush) {
        std::unique_lock lock(mutex_);
        if (rows.empty()) {
          // Only look-ups: the counts they made wait for their time.
          merge_counts(counts);
          return;
        }
        // A commit happens anyway: waiting counts go with it.
        take_counts(counts);
        flush = true;
      }

      // A count of a registration being stored here goes with its row (one
      // statement must not touch a row twice).
      for (Row& r : rows) {
        auto it = counts.find(r.sighting.id);
        if (it == counts.end()) continue;
        r.counted.add(it->second);
        counts.erase(it);
      }
      // One stable order (by identity) for every writer, so that two
      // instances never lock the same rows in opposite orders.
      std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return identity_less(a.sighting.id, b.sighting.id);
      });
      std::vector<Sighting> fresh;
      fresh.reserve(rows.size());
      for (const Row& r : rows) {
        fresh.push_back(r.sighting);
        fresh.back().count += r.counted.count;
        fresh.back().seen = std::max(fresh.back().seen, r.counted.seen);
      }
      std::vector<ResendCount> counted;
      counted.reserve(counts.size());
      for (const auto& [id, c] : counts) counted.push_back(ResendCount{id, c.count, c.seen});
      std::sort(counted.begin(), counted.end(), [](const ResendCount& a, const ResendCount& b) {
        return identity_less(a.id, b.id);
      });
      if (fresh.empty() && counted.empty()) return;

      const std::vector<std::string> codes = store_->record(fresh, counted);
      ++committed_;
      ++transactions_;
      rows_written_ += fresh.size() + counted.size();
      std::vector<Owed> owed;
      owed.reserve(rows.size());
      for (size_t i = 0; i < rows.size(); ++i)
        owed.push_back(Owed{rows[i].sighting.id, codes[i], std::move(rows[i].tickets)});
      deliver(owed);
      return;
    } catch (const std::exception& e) {
      ++retries_;
      if (attempt < 3 || attempt % 20 == 0)
        std::fprintf(stderr, "tandrel-server: storing %zu registrations and %zu counts failed"
                     " (attempt %u, retrying): %s\n", rows.size(), counts.size(), attempt + 1,
                     e.what());
      std::unique_lock lock(mutex_);
      if (stopping_ && attempt >= 3) {
        lock.unlock();
        std::fprintf(stderr, "tandrel-server: stopping: %zu registrations not stored, %zu"
                     " registrations' resend counts lost\n", rows.size(), counts.size());
        for (const Row& r : rows) settle_all(r.tickets, nullptr);
        return;
      }
      // Back off (10 ms, doubling, at most 1 s); a stop cuts the wait short.
      const auto pause = std::chrono::milliseconds(10) * (1u << std::min(attempt, 7u));
      wake_.wait_for(lock, std::min(pause, std::chrono::milliseconds(1000)),
                     [this] { return stopping_; });
    }
  }
}

void Writer::deliver(std::vector<Owed>& owed) {
  if (owed.empty()) return;
  if (!sync_ || synced_.load() >= committed_.load()) {
    answer(owed, /*durable=*/true);
    return;
  }
  {
    std::lock_guard lock(sync_mutex_);
    for (Owed& o : owed) owed_.push_back(std::move(o));
  }
  sync_wake_.notify_one();
}

void Writer::sync_loop() {
  for (;;) {
    std::vector<Owed> owed;
    {
      std::unique_lock lock(sync_mutex_);
      sync_wake_.wait(lock, [this] { return sync_stopping_ || !owed_.empty(); });
      if (owed_.empty()) return;  // stopping, all answered
      owed.swap(owed_);
    }
    // Every commit these answers wait for returned before this point.
    const uint64_t upto = committed_.load();
    bool durable = true;
    try {
      sync_->sync();
      synced_.store(upto);
    } catch (const std::exception& e) {
      // Stored, perhaps not durably: "not in time" (the program sends it
      // again, and finds it stored or stores it).
      std::fprintf(stderr, "tandrel-server: %s; %zu registrations answered \"not in time\"\n",
                   e.what(), owed.size());
      durable = false;
    }
    answer(owed, durable);
  }
}

void Writer::answer(std::vector<Owed>& owed, bool durable) {
  for (Owed& o : owed) {
    if (!durable) {
      settle_all(o.tickets, nullptr);
      continue;
    }
    cache_.put(o.id, o.code);
    settle_all(o.tickets, &o.code);
  }
}

void Writer::watch() {
  std::unique_lock lock(watch_mutex_);
  for (;;) {
    while (!watched_.empty() && watched_.front().second->settled()) watched_.pop_front();
    if (watched_.empty()) {
      if (watch_stopping_) return;
      watch_wake_.wait(lock, [this] { return watch_stopping_ || !watched_.empty(); });
      continue;
    }
    const auto deadline = watched_.front().first;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::shared_ptr<Ticket> late = std::move(watched_.front().second);
      watched_.pop_front();
      lock.unlock();
      late->settle(nullptr);
      lock.lock();
      continue;
    }
    watch_wake_.wait_until(lock, deadline);
  }
}

}  // namespace regserver
