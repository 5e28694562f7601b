#pragma once
// Registrations the cache does not know, looked up on a thread and a
// connection of their own ahead of the writer, so that a resend is never
// held up by the writer's commits (of new registrations, or of counts): a
// batch at a time is looked up; those found go to `found` (answered with
// their code and counted as resends), the rest to `not_found` (to be
// stored). A look-up that fails sends its batch on as not found: storing
// finds those stored already.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/registrar/batch.h"
#include "server/store/lookup.h"
#include "server/util/worker.h"

namespace regserver {

class Lookups {
 public:
  using Found = std::function<void(std::vector<Row>& rows, std::vector<FoundCode>& found)>;
  using NotFound = std::function<void(std::vector<Row>& rows)>;

  // Looks up on `store`, at most `batch_max` a batch, with at most
  // `max_waiting` waiting. `found` and `not_found` run on this thread.
  // Starts the thread.
  Lookups(std::unique_ptr<StoreLookup> store, size_t max_waiting, size_t batch_max, Found found,
          NotFound not_found);
  // Stops as stop() does, without a deadline.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Queues a registration with the sender waiting for it. Returns false,
  // leaving the ticket alone, when max_waiting wait or it is stopping.
  bool submit(Job job);

  // Registrations waiting to be looked up now.
  size_t waiting();

  // Refuses further registrations and looks up those waiting, until
  // `deadline`; then interrupts the connection and joins. Whatever is left
  // goes to not_found. Returns whether the thread ended.
  bool stop(Worker::Clock::time_point deadline);

 private:
  void run();
  // Looks up one batch.
  void look_up(std::vector<Job>& jobs);

  std::unique_ptr<StoreLookup> store_;
  const size_t max_waiting_, batch_max_;
  const Found found_;
  const NotFound not_found_;
  unsigned failures_ = 0;   // look-ups failed in a row (the thread's)
  std::deque<Job> queue_;   // under worker_'s lock
  Worker worker_;           // last: it ends first
};

}  // namespace regserver
