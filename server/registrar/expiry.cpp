#include "server/registrar/expiry.h"

#include <ctime>
#include <future>
#include <memory>
#include <vector>

#include "server/util/log.h"

namespace regserver {
namespace {

constexpr auto kDay = std::chrono::hours(24);
// How often a wait for a batch looks for a stop.
constexpr auto kStopLook = std::chrono::milliseconds(100);

}  // namespace

int64_t expiry_limit(int64_t now, unsigned days) { return now - int64_t{days} * 86400; }

uint64_t expire_all(StoreWriter& store, int64_t before) {
  uint64_t deleted = 0;
  for (;;) {
    const size_t n = store.expire(before, kExpiryBatch).size();
    deleted += n;
    if (n < kExpiryBatch) return deleted;
  }
}

DailyExpiry::DailyExpiry(Writer& writer, unsigned days, std::function<void()> after)
    : writer_(writer), days_(days), after_(std::move(after)) {
  worker_.start("expiry", [this] { run(); });
}

DailyExpiry::~DailyExpiry() { stop(); }

void DailyExpiry::run() {
  do {
    if (!run_once()) return;
  } while (!stop_within(kDay));
}

bool DailyExpiry::stop_within(std::chrono::milliseconds timeout) {
  Worker::Lock lock = worker_.lock();
  return worker_.wait(lock, [] { return false; }, Worker::Clock::now() + timeout);
}

bool DailyExpiry::run_once() {
  const int64_t before = expiry_limit(static_cast<int64_t>(std::time(nullptr)), days_);
  uint64_t deleted = 0;
  for (;;) {
    // The task may outlive this object (a stop does not wait for it): it
    // holds what it shares.
    auto outcome = std::make_shared<std::promise<size_t>>();
    std::future<size_t> done = outcome->get_future();
    Writer& writer = writer_;
    const bool queued = writer_.run_task([&writer, outcome, before](StoreWriter& store) {
      try {
        const std::vector<Identity> gone = store.expire(before, kExpiryBatch);
        for (const Identity& id : gone) writer.forget_code(id);
        outcome->set_value(gone.size());
      } catch (...) {
        outcome->set_exception(std::current_exception());
      }
    });
    if (!queued) return false;  // the writer is stopping
    while (done.wait_for(kStopLook) != std::future_status::ready)
      if (stop_within(std::chrono::milliseconds(0))) return false;
    size_t n = 0;
    try {
      n = done.get();
    } catch (const std::exception& e) {
      log(LogLevel::kWarning, "expiry failed after {} registrations (tried again in a day): {}",
          deleted, LogText(e));
      return true;
    }
    deleted += n;
    if (n < kExpiryBatch) break;
  }
  if (deleted == 0) return true;
  log(LogLevel::kInfo, "expired {} registrations not seen for {} days", deleted, days_);
  if (after_) after_();
  return true;
}

}  // namespace regserver
