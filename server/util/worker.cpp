#include "server/util/worker.h"

#include <pthread.h>

#include <utility>

namespace regserver {

Worker::~Worker() { stop(); }

void Worker::start(const char* name, std::function<void()> body) {
  thread_ = std::thread([this, name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
    std::lock_guard guard(mutex_);
    ended_flag_ = true;
    ended_.notify_all();
  });
}

void Worker::ask_stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Worker::join(Clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    Lock held(mutex_);
    if (!ended_.wait_until(held, deadline, [this] { return ended_flag_; })) return false;
  }
  thread_.join();
  return true;
}

void Worker::stop() {
  ask_stop();
  join();
}

}  // namespace regserver
