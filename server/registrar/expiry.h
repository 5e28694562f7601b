#pragma once
// Retention: registrations not seen for a number of days are deleted, a
// bounded batch a transaction, as an erasure deletes them but without a
// tombstone (a later sighting is stored anew, with a new code); the figures
// lose what they added. The server runs it at start and once a day, each
// batch a task on its writer's thread; `--expire` runs it once on a
// connection of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/registrar/writer.h"
#include "server/store/writer.h"
#include "server/util/worker.h"

namespace regserver {

// Registrations one transaction of an expiry deletes at most: the writer is
// held no longer than such a batch takes.
constexpr size_t kExpiryBatch = 500;

// The time before which a registration last seen is expired: `days` days
// before `now` (Unix time). One last seen at it, or later, stays.
int64_t expiry_limit(int64_t now, unsigned days);

// Deletes every registration of `store` last seen before `before`, a batch
// a transaction; returns how many. Throws StoreError (the batches committed
// before stay deleted).
uint64_t expire_all(StoreWriter& store, int64_t before);

// The server's expiry: at start and every 24 hours, through `writer`, whose
// cache forgets the codes deleted. After a run that deleted registrations,
// `after` runs on the expiry's own thread (to clear what the deletion left
// in the database's own files). A failed run is logged and tried again at
// the next.
class DailyExpiry {
 public:
  // Starts the thread. `writer` must outlive the DailyExpiry.
  DailyExpiry(Writer& writer, unsigned days, std::function<void()> after);
  // Stops as stop() does.
  ~DailyExpiry();
  DailyExpiry(const DailyExpiry&) = delete;
  DailyExpiry& operator=(const DailyExpiry&) = delete;

  // Ends the thread: a run under way stops after its batch; a batch not yet
  // taken by the writer is still done by it.
  void stop() { worker_.stop(); }

 private:
  void run();
  // One run: batches until none is left. False when stopped before the end.
  bool run_once();
  // Waits up to `timeout` for a stop; true when one was asked.
  bool stop_within(std::chrono::milliseconds timeout);

  Writer& writer_;
  const unsigned days_;
  const std::function<void()> after_;
  Worker worker_;  // last: it ends first
};

}  // namespace regserver
