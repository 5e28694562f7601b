// The worker that every background thread of the server runs on.

#include "server/util/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>

namespace regserver {
namespace {

using namespace std::chrono_literals;

// A wait ends when what it waits for comes, and when a stop is asked; the
// body finishes what it holds before it ends. The thread bears its name.
TEST(Worker, AWaitEndsForItsWorkAndForAStop) {
  Worker worker;
  std::deque<int> queue;  // under the worker's lock
  std::atomic<int> done{0};
  char name[16] = {};
  worker.start("test-worker", [&] {
    pthread_getname_np(pthread_self(), name, sizeof name);  // as top -H shows it
    Worker::Lock lock = worker.lock();
    for (;;) {
      worker.wait(lock, [&] { return !queue.empty(); });
      if (queue.empty()) return;  // stopping, all done
      queue.pop_front();
      ++done;
    }
  });
  for (int i = 0; i < 3; ++i) {
    {
      Worker::Lock lock = worker.lock();
      queue.push_back(i);
    }
    worker.wake();
  }
  {
    Worker::Lock lock = worker.lock();
    queue.push_back(3);  // still taken after the stop is asked
  }
  worker.stop();
  EXPECT_EQ(done, 4);
  EXPECT_STREQ(name, "test-worker");
}

// join() with a deadline says whether the body ended by then; a body that
// ends later is joined by the next call.
TEST(Worker, JoinWaitsNoLongerThanItsDeadline) {
  Worker worker;
  std::atomic<bool> release{false};
  worker.start("test", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  worker.ask_stop();
  const auto begin = Worker::Clock::now();
  EXPECT_FALSE(worker.join(begin + 50ms)) << "the body has not ended";
  EXPECT_LT(Worker::Clock::now() - begin, 2s);
  release = true;
  EXPECT_TRUE(worker.join());
}

// A timed wait ends at its time when nothing comes.
TEST(Worker, ATimedWaitEndsAtItsTime) {
  Worker worker;
  std::atomic<bool> timed_out{false};
  worker.start("test", [&] {
    Worker::Lock lock = worker.lock();
    timed_out = !worker.wait(lock, [] { return false; }, Worker::Clock::now() + 20ms);
  });
  EXPECT_TRUE(worker.join(Worker::Clock::now() + 5s));
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace regserver
