#pragma once
// A thread of its own, and the lock and condition its work waits on: what
// every background job of the server has (the writer, its flush and its
// deadlines, the console's desk, checkpoints, the connection watch). The
// job's own state lives beside the worker, guarded by the worker's lock:
// another thread changes it under lock() and calls wake(); the thread waits
// for it with wait().

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace regserver {

class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  Worker() = default;
  // Stops as stop() does.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread, which runs `body` once and ends when it returns,
  // named `name` (what top -H and perf show; the system keeps its first
  // 15 characters). Call once, after everything the body uses is in place.
  void start(std::string name, std::function<void()> body);

  // The lock that guards the job's state and stopping().
  Lock lock() { return Lock(mutex_); }
  // Ends a wait of the thread: call after changing what it waits for.
  void wake() { wake_.notify_all(); }

  // On the thread, `lock` held: waits until ready() holds or a stop is
  // asked, or until `until`. Returns whether one of the two happened.
  template <typename Ready>
  bool wait(Lock& lock, Ready ready, Clock::time_point until = Clock::time_point::max()) {
    auto done = [&] { return stopping_ || ready(); };
    if (until == Clock::time_point::max()) {
      wake_.wait(lock, done);
      return true;
    }
    return wake_.wait_until(lock, until, done);
  }

  // `lock` held: a stop was asked.
  bool stopping() const { return stopping_; }

  // Asks the thread to stop: stopping() turns true and its wait ends. The
  // body decides what it still finishes. Does not wait; idempotent.
  void ask_stop();
  // Waits for the body to return, at most until `deadline`, and joins the
  // thread then. Returns whether it has ended.
  bool join(Clock::time_point deadline = Clock::time_point::max());
  // ask_stop() and join().
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_, ended_;
  bool stopping_ = false, ended_flag_ = false;
  std::thread thread_;
};

}  // namespace regserver
