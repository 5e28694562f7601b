#include "server/util/worker.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace regserver {

Worker::~Worker() { stop(); }

void Worker::start(std::string name, std::function<void()> body) {
  name.resize(std::min<size_t>(name.size(), 15));  // longer ones are refused
  thread_ = std::thread([this, name = std::move(name), body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.c_str());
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
