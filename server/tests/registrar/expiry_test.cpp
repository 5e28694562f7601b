// The server's daily expiry against a store in memory: batches until none
// is left, the writer's cache forgetting the codes deleted, the clearing
// after a run that deleted something, and a stop that does not wait a day.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "server/core/settings.h"
#include "server/registrar/expiry.h"
#include "server/registrar/writer.h"
#include "server/store/writer.h"
#include "server/tests/support/lookup_through.h"
#include "server/tests/support/sightings.h"

namespace regserver {
namespace {

using namespace std::chrono_literals;

// Registrations in memory with their last sighting; commits are durable at
// once; expire() as a store does it, or failing on demand.
class ExpiringStore : public StoreWriter {
 public:
  struct Stored {
    std::string code;
    int64_t last_seen;
  };

  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Identity& id : ids) out.push_back(rows_.count(id) ? rows_[id].code : "");
    return out;
  }
  std::vector<std::string> record(const std::vector<Sighting>& fresh,
                                  const std::vector<ResendCount>&) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> codes;
    for (const Sighting& s : fresh)
      codes.push_back(rows_.emplace(s.id, Stored{s.new_code, s.seen}).first->second.code);
    return codes;
  }
  Erasure erase(const std::string&, const std::string&) override { return {}; }
  std::vector<Identity> expire(int64_t before, size_t limit) override {
    std::lock_guard lock(mutex_);
    limits.push_back(before);
    if (failing) throw StoreError("57P01", "the database went away", true);
    std::multimap<int64_t, Identity> due;
    for (const auto& [id, row] : rows_)
      if (row.last_seen < before) due.emplace(row.last_seen, id);
    std::vector<Identity> gone;
    for (auto it = due.begin(); it != due.end() && gone.size() < limit; ++it) {
      gone.push_back(it->second);
      rows_.erase(it->second);
    }
    return gone;
  }

  void put(const Identity& id, int64_t last_seen) {
    std::lock_guard lock(mutex_);
    rows_[id] = Stored{"AAAA-AAAA-AAAA-AAAA", last_seen};
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return rows_.size();
  }
  std::vector<int64_t> expiry_limits() {
    std::lock_guard lock(mutex_);
    return limits;
  }

  bool failing = false;

 private:
  std::mutex mutex_;
  std::map<Identity, Stored> rows_;
  std::vector<int64_t> limits;  // `before` of each expire() call
};

// Whether `after` ran, once.
struct Cleared {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  std::function<void()> after() {
    return [this] { promise.set_value(); };
  }
};

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

TEST(DailyExpiry, RunsAtStartInBatchesAndTheCacheForgetsTheDeleted) {
  auto owned = std::make_unique<ExpiringStore>();
  ExpiringStore& store = *owned;
  Writer writer(std::move(owned), std::make_unique<LookupThrough>(store),
                writer_limits(default_settings()));
  // A registration stored through the writer, whose code it caches, and
  // last seen 31 days ago.
  const Sighting cached = test_sighting("cached", now() - 31 * 86400);
  std::promise<std::string> answered;
  ASSERT_TRUE(writer.submit(cached, std::make_shared<Ticket>([&](const std::string* code) {
    answered.set_value(code ? *code : "");
  })));
  ASSERT_EQ(answered.get_future().get(), cached.new_code);
  ASSERT_TRUE(writer.known_code(cached.id));
  // 1,100 more as old, and two seen within the 30 days.
  for (int i = 0; i < 1100; ++i) store.put(test_sighting("old" + std::to_string(i)).id, 1000 + i);
  store.put(test_sighting("recent").id, now() - 29 * 86400);
  store.put(test_sighting("today").id, now());

  Cleared cleared;
  const auto started = std::chrono::steady_clock::now();
  {
    DailyExpiry expiry(writer, 30, cleared.after());
    ASSERT_EQ(cleared.future.wait_for(10s), std::future_status::ready);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a stop does not wait a day";
  EXPECT_EQ(store.size(), 2u);
  const std::vector<int64_t> limits = store.expiry_limits();
  ASSERT_EQ(limits.size(), 3u) << "1,101 in batches of " << kExpiryBatch;
  EXPECT_NEAR(static_cast<double>(limits[0]), static_cast<double>(now() - 30 * 86400), 5);
  EXPECT_FALSE(writer.known_code(cached.id)) << "a later sighting must be looked up";
}

// Nothing due: no clearing. A store that fails: the run is given up (and
// tried again the next day), nothing cleared; either way the stop is prompt.
TEST(DailyExpiry, ClearsNothingWhenNothingWasDeletedOrTheStoreFailed) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "nothing due");
    auto owned = std::make_unique<ExpiringStore>();
    ExpiringStore& store = *owned;
    store.failing = failing;
    store.put(test_sighting("recent").id, now());
    Writer writer(std::move(owned), std::make_unique<LookupThrough>(store),
                  writer_limits(default_settings()));
    Cleared cleared;
    {
      DailyExpiry expiry(writer, 30, cleared.after());
      for (int i = 0; i < 100 && store.expiry_limits().empty(); ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(store.expiry_limits().size(), 1u);
    EXPECT_EQ(cleared.future.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(store.size(), 1u);
  }
}

}  // namespace
}  // namespace regserver
