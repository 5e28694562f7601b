#pragma once
// Registrations the cache does not know, looked up on threads and
// connections of their own ahead of the writer, so that a resend is never
// held up by the writer's commits (of new registrations, or of counts): each
// thread looks up a batch at a time; those found go to `found` (answered
// with their code and counted as resends), the rest to `not_found` (to be
// stored). A look-up that fails sends its batch on as not found: storing
// finds those stored already.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

  // Looks up on `stores` (at least one), a thread each, taking from one
  // queue at most `batch_max` a batch, with at most `max_waiting` waiting.
  // `found` and `not_found` run on these threads, several at once. Starts
  // the threads.
  Lookups(std::vector<std::unique_ptr<StoreLookup>> stores, size_t max_waiting, size_t batch_max,
          Found found, NotFound not_found);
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
  // `deadline`; then interrupts the connections and joins. Whatever is
  // left goes to not_found. Returns whether every thread ended.
  bool stop(Worker::Clock::time_point deadline);

 private:
  // One thread and its connection.
  struct Reader {
    std::unique_ptr<StoreLookup> store;
    unsigned failures = 0;  // look-ups failed in a row
    Worker worker;          // last: it ends first
  };
  void run(Reader& reader);
  // Looks up one batch.
  void look_up(Reader& reader, std::vector<Job>& jobs);

  const size_t max_waiting_, batch_max_;
  const Found found_;
  const NotFound not_found_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // under mutex_
  bool stopping_ = false;  // under mutex_
  std::vector<std::unique_ptr<Reader>> readers_;  // last: they end first
};

}  // namespace regserver
