#include "server/registrar/flusher.h"

#include "server/util/log.h"

namespace regserver {

Flusher::Flusher(std::shared_ptr<CommitSync> sync, CodeCache& cache)
    : sync_(std::move(sync)), cache_(cache) {
  if (sync_) worker_.start("flusher", [this] { run(); });
}

Flusher::~Flusher() { worker_.stop(); }

void Flusher::storing(const std::vector<Sighting>& fresh) {
  if (!sync_ || fresh.empty()) return;
  // Only the writer commits, one commit at a time: this is its next one's
  // number. (A commit that fails leaves its rows here until a later
  // commit's flush: they wait for a flush they did not need.)
  const uint64_t number = committed_.load() + 1;
  std::lock_guard lock(unsynced_mutex_);
  for (const Sighting& s : fresh) {
    ++unsynced_[s.id];
    unsynced_order_.emplace_back(number, s.id);
  }
}

void Flusher::synced_up_to(uint64_t upto) {
  std::lock_guard lock(unsynced_mutex_);
  while (!unsynced_order_.empty() && unsynced_order_.front().first <= upto) {
    auto it = unsynced_.find(unsynced_order_.front().second);
    if (it != unsynced_.end() && --it->second == 0) unsynced_.erase(it);
    unsynced_order_.pop_front();
  }
}

void Flusher::deliver(std::vector<Owed>& owed, bool needs_flush) {
  if (owed.empty()) return;
  if (!sync_) {
    answer(owed, /*durable=*/true);
    return;
  }
  std::vector<Owed> now, later;
  {
    std::lock_guard lock(unsynced_mutex_);
    for (Owed& o : owed) {
      const bool waits = (needs_flush || unsynced_.count(o.id)) && !sync_->durable(o.stamp);
      (waits ? later : now).push_back(std::move(o));
    }
  }
  owed.clear();
  answer(now, /*durable=*/true);
  if (!later.empty()) await_flush(later);
}

void Flusher::await_flush(std::vector<Owed>& owed) {
  {
    Worker::Lock lock = worker_.lock();
    for (Owed& o : owed) owed_.push_back(std::move(o));
  }
  owed.clear();
  worker_.wake();
}

void Flusher::run() {
  for (;;) {
    std::vector<Owed> owed;
    {
      Worker::Lock lock = worker_.lock();
      worker_.wait(lock, [this] { return !owed_.empty(); });
      if (owed_.empty()) return;  // finished, all answered
      owed.swap(owed_);
    }
    // Every commit these answers wait for returned before this point.
    const uint64_t upto = committed_.load();
    bool durable = true;
    try {
      sync_->sync();
      synced_up_to(upto);
    } catch (const std::exception& e) {
      // Stored, perhaps not durably: "not in time" (the program sends it
      // again, and finds it stored or stores it).
      log(LogLevel::kWarning, "{}; {} registrations answered \"not in time\"", LogText(e),
          owed.size());
      durable = false;
    }
    answer(owed, durable);
  }
}

void Flusher::answer(std::vector<Owed>& owed, bool durable) {
  for (Owed& o : owed) {
    if (durable) cache_.put(o.id, o.code);
    for (const auto& t : o.tickets) t->settle(durable ? &o.code : nullptr);
  }
  owed.clear();
}

}  // namespace regserver
