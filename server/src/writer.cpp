#include "server/src/writer.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace regserver {

Writer::Writer(std::unique_ptr<Store> store, WriterLimits limits)
    : store_(std::move(store)), limits_(limits) {
  store_->for_each_code([this](const Identity& id, const std::string& code) {
    if (cache_.size() < limits_.cache_max) cache_.emplace(id, code);
  });
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() { stop(); }

std::optional<std::string> Writer::known_code(const Identity& id) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

bool Writer::submit(Sighting s, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= limits_.max_pending) return false;
    queue_.push_back(Job{std::move(s), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void Writer::note_resend(Sighting s) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto it = notes_.find(s.id);
    if (it != notes_.end()) {
      it->second.count += s.count;
      it->second.seen = std::max(it->second.seen, s.seen);
      return;
    }
    if (notes_.size() >= limits_.max_resend_notes) return;
    notes_.emplace(s.id, std::move(s));
  }
  wake_.notify_one();
}

void Writer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::run() {
  for (;;) {
    std::deque<Job> jobs;
    std::unordered_map<Identity, Sighting, IdentityHash> notes;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || !notes_.empty(); });
      // Resend counts alone wait up to resend_delay, so that many share one
      // commit; registrations waiting for their answer go at once.
      if (queue_.empty() && !notes_.empty() && !stopping_) {
        const auto due = std::chrono::steady_clock::now() + limits_.resend_delay;
        wake_.wait_until(lock, due, [this] { return stopping_ || !queue_.empty(); });
      }
      if (queue_.empty() && notes_.empty()) return;  // stopping, all committed
      size_t take = std::min(queue_.size(), limits_.batch_max);
      for (size_t i = 0; i < take; ++i) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      notes.swap(notes_);
    }
    commit(jobs, notes);
  }
}

void Writer::commit(std::deque<Job>& jobs,
                    std::unordered_map<Identity, Sighting, IdentityHash>& notes) {
  // One row per identity: a registration sent twice at once is one row.
  std::vector<Sighting> batch;
  std::vector<std::vector<Done>> waiters;
  std::unordered_map<Identity, size_t, IdentityHash> row_of;
  auto merge = [&](Sighting&& s, Done done) {
    auto [it, fresh] = row_of.emplace(s.id, batch.size());
    if (fresh) {
      batch.push_back(std::move(s));
      waiters.emplace_back();
    } else {
      Sighting& row = batch[it->second];
      row.count += s.count;
      row.seen = std::max(row.seen, s.seen);
    }
    if (done) waiters[it->second].push_back(std::move(done));
  };
  for (Job& j : jobs) merge(std::move(j.sighting), std::move(j.done));
  for (auto& [id, s] : notes) merge(std::move(s), nullptr);

  std::vector<std::string> codes;
  try {
    codes = store_->record(batch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-server: storing %zu registrations failed: %s\n", batch.size(),
                 e.what());
    for (auto& list : waiters)
      for (Done& d : list) d(nullptr);
    return;
  }
  ++transactions_;
  rows_written_ += batch.size();
  {
    std::unique_lock lock(cache_mutex_);
    for (size_t i = 0; i < batch.size(); ++i)
      if (cache_.size() < limits_.cache_max) cache_.emplace(batch[i].id, codes[i]);
  }
  for (size_t i = 0; i < batch.size(); ++i)
    for (Done& d : waiters[i]) d(&codes[i]);
}

}  // namespace regserver
