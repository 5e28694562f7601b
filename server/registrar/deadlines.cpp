#include "server/registrar/deadlines.h"

namespace regserver {

Deadlines::Deadlines(std::chrono::milliseconds wait) : wait_(wait) {
  worker_.start("deadlines", [this] { run(); });
}

Deadlines::~Deadlines() { worker_.stop(); }

void Deadlines::watch(std::shared_ptr<Ticket> ticket) {
  bool first;
  {
    Worker::Lock lock = worker_.lock();
    watched_.emplace_back(Clock::now() + wait_, std::move(ticket));
    first = watched_.size() == 1;
  }
  if (first) worker_.wake();
}

void Deadlines::run() {
  Worker::Lock lock = worker_.lock();
  while (!worker_.stopping()) {
    while (!watched_.empty() && watched_.front().second->settled()) watched_.pop_front();
    if (watched_.empty()) {
      worker_.wait(lock, [this] { return !watched_.empty(); });
      continue;
    }
    const auto deadline = watched_.front().first;
    if (Clock::now() < deadline) {
      worker_.wait(lock, [] { return false; }, deadline);
      continue;
    }
    std::shared_ptr<Ticket> late = std::move(watched_.front().second);
    watched_.pop_front();
    lock.unlock();
    late->settle(nullptr);
    lock.lock();
  }
}

}  // namespace regserver
