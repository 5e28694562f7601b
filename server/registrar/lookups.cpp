#include "server/registrar/lookups.h"

#include "server/util/log.h"

namespace regserver {

Lookups::Lookups(std::vector<std::unique_ptr<StoreLookup>> stores, size_t max_waiting,
                 size_t batch_max, Found found, NotFound not_found)
    : max_waiting_(max_waiting), batch_max_(batch_max), found_(std::move(found)),
      not_found_(std::move(not_found)) {
  for (auto& store : stores) {
    readers_.push_back(std::make_unique<Reader>());
    readers_.back()->store = std::move(store);
  }
  for (auto& reader : readers_) {
    Reader& r = *reader;
    r.worker.start("lookups", [this, &r] { run(r); });
  }
}

Lookups::~Lookups() { stop(Worker::Clock::time_point::max()); }

bool Lookups::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= max_waiting_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

size_t Lookups::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool Lookups::stop(Worker::Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  bool ended = true;
  for (auto& r : readers_) ended = r->worker.join(deadline) && ended;
  if (ended) return true;
  // The batches under way fail and go on as not found.
  for (auto& r : readers_) r->store->interrupt();
  const auto grace = Worker::Clock::now() + std::chrono::seconds(2);
  ended = true;
  for (auto& r : readers_) ended = r->worker.join(grace) && ended;
  return ended;
}

void Lookups::run(Reader& reader) {
  for (;;) {
    std::vector<Job> jobs;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, all looked up
      const size_t take = std::min(queue_.size(), batch_max_);
      jobs.reserve(take);
      for (size_t i = 0; i < take; ++i) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    look_up(reader, jobs);
  }
}

void Lookups::look_up(Reader& reader, std::vector<Job>& jobs) {
  std::vector<Row> rows = rows_of(jobs);
  drop_abandoned(rows);
  if (rows.empty()) return;
  std::vector<Identity> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.sighting.id);
  std::vector<FoundCode> codes;
  try {
    codes = reader.store->find_stamped(ids);
    reader.failures = 0;
  } catch (const std::exception& e) {
    if (++reader.failures <= 3 || reader.failures % 100 == 0)
      log(LogLevel::kWarning, "looking up {} registrations failed (the writer stores or finds them): {}",
          rows.size(), LogText(e));
    not_found_(rows);
    return;
  }
  std::vector<Row> found, missing;
  std::vector<FoundCode> found_codes;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (codes[i].code.empty()) {
      missing.push_back(std::move(rows[i]));
      continue;
    }
    found.push_back(std::move(rows[i]));
    found_codes.push_back(std::move(codes[i]));
  }
  if (!found.empty()) found_(found, found_codes);
  if (!missing.empty()) not_found_(missing);
}

}  // namespace regserver
