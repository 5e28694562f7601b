#pragma once
// The one writer: stores registrations in batches (group commit) on its own
// thread, and remembers the code of every registration already committed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/src/store.h"

namespace regserver {

struct IdentityHash {
  size_t operator()(const Identity& id) const {
    size_t h;
    static_assert(sizeof h <= sizeof id);
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

// Bounds of the writer.
struct WriterLimits {
  size_t max_pending = 10000;     // registrations waiting for a commit
  size_t batch_max = 1000;        // registrations in one transaction
  size_t cache_max = 1000000;     // codes kept in memory
  size_t max_resend_notes = 100000;  // distinct registrations with uncounted resends
  std::chrono::milliseconds resend_delay{1000};  // longest wait of a resend count alone
};

class Writer {
 public:
  // Receives the stored code, or nullptr when the registration could not be
  // stored. Runs on the writer thread; must not block.
  using Done = std::function<void(const std::string* code)>;

  // Loads the codes of all stored registrations (up to cache_max) and starts
  // the writer thread. Throws StoreError if the codes cannot be read.
  Writer(std::unique_ptr<Store> store, WriterLimits limits);
  // Stops as stop() does.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The code of a registration known to be committed, or nullopt.
  std::optional<std::string> known_code(const Identity& id) const;

  // Queues a sighting to be committed durably; `done` runs once the commit
  // has happened (or failed). Returns false, without calling `done`, when the
  // queue is full or the writer is stopping.
  bool submit(Sighting s, Done done);

  // Counts a resend of a registration known to be committed. The count and
  // last-seen time are written with the next batch, or after resend_delay,
  // without anyone waiting for it: a crash loses at most that much of the
  // counts. Dropped only past max_resend_notes or after stop().
  void note_resend(Sighting s);

  // Commits made and registrations (rows) written by them so far.
  uint64_t transactions() const { return transactions_; }
  uint64_t rows_written() const { return rows_written_; }

  // Refuses further work, commits everything queued, calls every pending
  // `done`, and joins the thread. Idempotent.
  void stop();

 private:
  struct Job {
    Sighting sighting;
    Done done;
  };
  void run();
  void commit(std::deque<Job>& jobs, std::unordered_map<Identity, Sighting, IdentityHash>& notes);

  std::unique_ptr<Store> store_;
  const WriterLimits limits_;

  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<Identity, std::string, IdentityHash> cache_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::unordered_map<Identity, Sighting, IdentityHash> notes_;
  bool stopping_ = false;
  std::atomic<uint64_t> transactions_{0}, rows_written_{0};
  std::thread thread_;
};

}  // namespace regserver
