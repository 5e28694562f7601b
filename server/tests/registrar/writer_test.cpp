// The writer against a store whose commits become durable only with a
// separate flush: nobody hears of a registration, and no repeat finds its
// code, before a flush begun after its commit has finished.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <mutex>

#include "server/core/settings.h"
#include "server/core/address.h"
#include "server/store/writer.h"
#include "server/registrar/writer.h"
#include "server/tests/support/lookup_through.h"
#include "server/tests/support/sightings.h"
#include "server/util/metrics.h"

namespace regserver {
namespace {

using namespace std::chrono_literals;

// A flush that waits until the test lets it finish, or fails on demand.
class HeldSync : public CommitSync {
 public:
  void sync() override {
    std::unique_lock lock(mutex_);
    ++started_;
    wake_.notify_all();
    wake_.wait(lock, [this] { return released_ > 0; });
    --released_;
    if (fail_) throw StoreError("EIO", "flush failed");
  }
  // Waits until `n` flushes have begun in all.
  bool wait_started(int n) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, 5s, [&] { return started_ >= n; });
  }
  void release(bool fail = false) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
    ++released_;
    wake_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // As a finished flush would: commits of run `run` numbered below `below`
  // are durable.
  void vouch(std::string run, uint64_t below) {
    std::lock_guard lock(mutex_);
    vouched_ = CommitStamp{std::move(run), below};
  }
  bool durable(const CommitStamp& stamp) const override {
    std::lock_guard lock(mutex_);
    return stamp.before(vouched_);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int started_ = 0, released_ = 0;
  bool fail_ = false;
  CommitStamp vouched_;
};

// Stores in memory; commits return at once, durability is HeldSync's.
class MemoryStore : public StoreWriter {
 public:
  explicit MemoryStore(std::shared_ptr<HeldSync> sync) : sync_(std::move(sync)) {}
  std::shared_ptr<CommitSync> commit_sync() override { return sync_; }
  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Identity& id : ids) out.push_back(rows_.count(id) ? rows_[id] : "");
    return out;
  }
  std::vector<std::string> record(const std::vector<Sighting>& fresh,
                                  const std::vector<ResendCount>&) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> codes;
    for (const Sighting& s : fresh) codes.push_back(rows_.emplace(s.id, s.new_code).first->second);
    return codes;
  }
  Erasure erase(const std::string&, const std::string&) override { return {}; }
  std::vector<Identity> expire(int64_t, size_t) override { return {}; }

 private:
  std::shared_ptr<HeldSync> sync_;
  std::mutex mutex_;
  std::map<Identity, std::string> rows_;
};

Sighting sighting(const std::string& fname, const std::string& code) {
  Sighting s = test_sighting(fname);
  s.new_code = code;
  return s;
}

// A ticket whose answer the test can wait for: the code, or "" for "not in time".
struct Answer {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  std::shared_ptr<Ticket> ticket = std::make_shared<Ticket>(
      [this](const std::string* code) { promise.set_value(code ? *code : ""); });
  bool given() { return future.wait_for(0ms) == std::future_status::ready; }
};

// A writer over a MemoryStore whose flushes the test holds.
class WriterWithSeparateFlush : public ::testing::Test {
 protected:
  // A test that stopped half-way leaves no flush held for the writer's stop.
  ~WriterWithSeparateFlush() override {
    for (int i = 0; i < 100; ++i) sync->release();
  }
  std::shared_ptr<HeldSync> sync = std::make_shared<HeldSync>();
  std::unique_ptr<MemoryStore> owned = std::make_unique<MemoryStore>(sync);
  MemoryStore* store = owned.get();
  Writer writer{std::move(owned), std::make_unique<LookupThrough>(*store),
                writer_limits(default_settings())};
};

TEST_F(WriterWithSeparateFlush, AnswersAndCachesOnlyAfterAFlushThatFollowsTheCommit) {
  const Sighting first = sighting("first", "AAAA-AAAA-AAAA-AAAA");
  Answer a;
  ASSERT_TRUE(writer.submit(first, a.ticket));
  ASSERT_TRUE(sync->wait_started(1)) << "the commit is followed by a flush";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(a.given()) << "committed, not yet flushed: no answer";
  EXPECT_FALSE(writer.known_code(first.id)) << "nor a code for repeats to answer with";

  // The same registration sent again while the flush runs: found stored,
  // but its answer too waits for a flush.
  Answer again;
  ASSERT_TRUE(writer.submit(first, again.ticket));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(again.given());

  sync->release();
  ASSERT_EQ(a.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.future.get(), first.new_code);
  EXPECT_EQ(writer.known_code(first.id).value_or("none"), first.new_code);
  // The second answer needs a flush begun after the lookup (its row's
  // commit may have been the one being flushed).
  if (!again.given()) {
    ASSERT_TRUE(sync->wait_started(2));
    sync->release();
  }
  ASSERT_EQ(again.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(again.future.get(), first.new_code);
  writer.stop();
}

// A registration stored before any commit under way was flushed is
// answered at once: its look-up waits neither for a commit of new
// registrations nor for one of counts that is being flushed.
TEST_F(WriterWithSeparateFlush, ALookUpOfAnEarlierRegistrationWaitsForNoLaterFlush) {
  const Sighting earlier = sighting("earlier", "DDDD-DDDD-DDDD-DDDD");
  Answer stored;
  ASSERT_TRUE(writer.submit(earlier, stored.ticket));
  ASSERT_TRUE(sync->wait_started(1));
  sync->release();
  ASSERT_EQ(stored.future.wait_for(5s), std::future_status::ready);

  // A new registration's commit, its flush held, and a resend of the
  // earlier one counted (its commit comes behind that flush).
  const Sighting later = sighting("later", "EEEE-EEEE-EEEE-EEEE");
  Answer held;
  ASSERT_TRUE(writer.submit(later, held.ticket));
  ASSERT_TRUE(sync->wait_started(2));
  ASSERT_TRUE(writer.count_resend(earlier.id, earlier.seen));

  // Looked up again (as a server whose cache forgot it would): found, and
  // answered while the flush is still held.
  Answer found;
  Sighting again = earlier;
  again.new_code = "FFFF-FFFF-FFFF-FFFF";
  ASSERT_TRUE(writer.submit(again, found.ticket));
  ASSERT_EQ(found.future.wait_for(2s), std::future_status::ready)
      << "a durable registration's look-up waited for a later commit's flush";
  EXPECT_EQ(found.future.get(), earlier.new_code);
  EXPECT_FALSE(held.given()) << "the later registration still waits for its flush";

  // The later one looked up while its own flush is held: it waits.
  Answer later_again;
  ASSERT_TRUE(writer.submit(later, later_again.ticket));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(later_again.given()) << "answered from a commit not yet durable";
  for (int i = 0; i < 4; ++i) sync->release();
  ASSERT_EQ(held.future.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(later_again.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later_again.future.get(), later.new_code);
  writer.stop();
}

TEST_F(WriterWithSeparateFlush, AFailedFlushAnswersNotInTimeAndCachesNothing) {
  const Sighting s = sighting("lost", "BBBB-BBBB-BBBB-BBBB");
  Answer a;
  ASSERT_TRUE(writer.submit(s, a.ticket));
  ASSERT_TRUE(sync->wait_started(1));
  sync->release(/*fail=*/true);
  ASSERT_EQ(a.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.future.get(), "") << "durability unknown: the program is told to send it again";
  EXPECT_FALSE(writer.known_code(s.id));
  writer.stop();
}

TEST_F(WriterWithSeparateFlush, StopAnswersEveryoneAfterTheLastFlush) {
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(writer.submit(sighting("s" + std::to_string(i), "CCCC-CCCC-CCCC-CCC" +
                                                                    std::string(1, 'A' + i % 20)),
                               answers.back()->ticket));
  }
  for (int i = 0; i < 20; ++i) sync->release();  // every flush may pass
  writer.stop();
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]->given()) << "registration " << i;
    EXPECT_NE(answers[i]->future.get(), "") << "registration " << i << " was stored and flushed";
  }
}

// A store that other instances share, their rows put in by the test with
// the stamp of the commit that wrote them; this instance's look-ups return
// those stamps.
class SharedStore : public MemoryStore {
 public:
  using MemoryStore::MemoryStore;
  bool shared_with_other_writers() const override { return true; }
  void add(const Sighting& s, CommitStamp stamp) {
    std::lock_guard lock(mutex_);
    others_[s.id] = FoundCode{s.new_code, std::move(stamp)};
  }
  std::vector<FoundCode> find_stamped(const std::vector<Identity>& ids) {
    std::lock_guard lock(mutex_);
    std::vector<FoundCode> out;
    for (const Identity& id : ids) out.push_back(others_.count(id) ? others_[id] : FoundCode{});
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<Identity, FoundCode> others_;
};

class StampedLookup : public StoreLookup {
 public:
  explicit StampedLookup(SharedStore& store) : store_(store) {}
  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    std::vector<std::string> codes;
    for (FoundCode& f : find_stamped(ids)) codes.push_back(std::move(f.code));
    return codes;
  }
  std::vector<FoundCode> find_stamped(const std::vector<Identity>& ids) override {
    return store_.find_stamped(ids);
  }

 private:
  SharedStore& store_;
};

// Another instance's row found by a look-up is answered at once only when a
// finished flush vouches for the commit that wrote it (the same run, a
// number below its horizon); any other waits for a flush begun after the
// look-up.
TEST(WriterSharingTheStore, AnswersAFoundRowAtOnceOnlyWhenAFinishedFlushVouchesForIt) {
  struct Case {
    const char* what;
    CommitStamp stamp;
    bool at_once;
  };
  const Case cases[] = {
      {"written before the last flush", {"run-1", 41}, true},
      {"written at the horizon", {"run-1", 42}, false},
      {"written after the last flush", {"run-1", 97}, false},
      {"written in another run of the database", {"run-0", 5}, false},
      {"a commit the store cannot tell", {"", 0}, false},
  };
  auto sync = std::make_shared<HeldSync>();
  sync->vouch("run-1", 42);
  auto owned = std::make_unique<SharedStore>(sync);
  SharedStore* store = owned.get();
  Writer writer(std::move(owned), std::make_unique<StampedLookup>(*store),
                writer_limits(default_settings()));
  int flushes = 0;
  for (const Case& c : cases) {
    const Sighting s = sighting(c.what, "GGGG-GGGG-GGGG-GGGG");
    store->add(s, c.stamp);
    Answer a;
    ASSERT_TRUE(writer.submit(s, a.ticket));
    if (c.at_once) {
      ASSERT_EQ(a.future.wait_for(5s), std::future_status::ready) << c.what;
      EXPECT_EQ(sync->started(), flushes) << c.what << ": answered after a flush";
    } else {
      ASSERT_TRUE(sync->wait_started(++flushes)) << c.what << ": no flush for it";
      EXPECT_FALSE(a.given()) << c.what << ": answered before its flush finished";
      sync->release();
      ASSERT_EQ(a.future.wait_for(5s), std::future_status::ready) << c.what;
    }
    EXPECT_EQ(a.future.get(), s.new_code) << c.what;
  }
  writer.stop();
}

// Stores in memory, durably when record() returns. The test makes its
// commits fail, refuses new rows for lack of room, holds a commit until the
// store is interrupted, or holds each commit that carries counts until it
// lets one pass.
class FaultyStore : public StoreWriter {
 public:
  std::atomic<bool> failing{false}, room{true}, holding{false};
  std::atomic<int> attempts{0};

  void hold_counts(bool hold) {
    std::lock_guard lock(mutex_);
    holding_counts_ = hold;
    wake_.notify_all();
  }
  void let_counts_pass() {
    std::lock_guard lock(mutex_);
    ++counts_passes_;
    wake_.notify_all();
  }

  void add(const Sighting& s) {
    std::lock_guard lock(mutex_);
    rows_[s.id] = s.new_code;
  }
  int64_t resends(const Identity& id) {
    std::lock_guard lock(mutex_);
    return resends_[id];
  }
  bool stored(const Identity& id) {
    std::lock_guard lock(mutex_);
    return rows_.count(id) > 0;
  }

  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Identity& id : ids) out.push_back(rows_.count(id) ? rows_[id] : "");
    return out;
  }
  bool room_for_new() override { return room; }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    wake_.notify_all();
  }
  std::vector<std::string> record(const std::vector<Sighting>& fresh,
                                  const std::vector<ResendCount>& counts) override {
    std::unique_lock lock(mutex_);
    ++attempts;
    if (holding) {
      wake_.wait(lock, [this] { return interrupted_; });
      throw StoreError("interrupted", "interrupted");
    }
    if (!counts.empty() && holding_counts_) {
      wake_.wait(lock, [this] { return !holding_counts_ || counts_passes_ > 0 || interrupted_; });
      if (counts_passes_ > 0) --counts_passes_;
    }
    if (failing) throw StoreError("13", "database or disk is full", true);
    std::vector<std::string> codes;
    for (const Sighting& s : fresh) {
      codes.push_back(rows_.emplace(s.id, s.new_code).first->second);
      resends_[s.id] += s.count - 1;
    }
    for (const ResendCount& c : counts) resends_[c.id] += c.count;
    return codes;
  }
  Erasure erase(const std::string&, const std::string&) override { return {}; }
  std::vector<Identity> expire(int64_t, size_t) override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false, holding_counts_ = false;
  int counts_passes_ = 0;
  std::map<Identity, std::string> rows_;
  std::map<Identity, int64_t> resends_;
};

// Waits up to 5 s for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WriterOverFaultyStore : public ::testing::Test {
 protected:
  explicit WriterOverFaultyStore(WriterLimits limits = quick()) {
    auto owned = std::make_unique<FaultyStore>();
    store = owned.get();
    store->add(known);
    writer = std::make_unique<Writer>(std::move(owned), std::make_unique<LookupThrough>(*store),
                                      limits);
  }
  static WriterLimits quick() {
    WriterLimits limits = writer_limits(default_settings());
    limits.count_delay = 20ms;
    limits.stop_wait = 300ms;
    return limits;
  }
  const Sighting known = sighting("known", "KKKK-KKKK-KKKK-KKKK");
  FaultyStore* store;
  std::unique_ptr<Writer> writer;
};

// While commits fail (a full disk), registrations stored already are still
// looked up and answered; new ones and the counts wait, and all of them are
// written once commits succeed again.
TEST_F(WriterOverFaultyStore, AFailingCommitHoldsUpNoLookUpAndLosesNothing) {
  store->failing = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->count_resend(known.id, 1000 + i));
  ASSERT_TRUE(eventually([&] { return store->attempts >= 3; })) << "the counts' commit is tried";

  Answer lookup, fresh;
  ASSERT_TRUE(writer->submit(known, lookup.ticket));
  const Sighting added = sighting("added", "NNNN-NNNN-NNNN-NNNN");
  ASSERT_TRUE(writer->submit(added, fresh.ticket));
  ASSERT_EQ(lookup.future.wait_for(2s), std::future_status::ready)
      << "the look-up waited behind the failing commit";
  EXPECT_EQ(lookup.future.get(), known.new_code);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fresh.given()) << "not stored, not answered";

  store->failing = false;
  ASSERT_EQ(fresh.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fresh.future.get(), added.new_code);
  ASSERT_TRUE(eventually([&] { return store->resends(known.id) == 4; }))
      << "three counted resends and the looked-up one; written: " << store->resends(known.id);
  EXPECT_EQ(writer->stop().counts_lost, 0u);
}

// New registrations go in a commit of their own, ahead of the counts due
// with them: their answer does not wait for a slow commit of counts.
TEST_F(WriterOverFaultyStore, NewRegistrationsAreAnsweredAheadOfASlowCommitOfCounts) {
  store->hold_counts(true);
  ASSERT_TRUE(writer->count_resend(known.id, 1000));
  ASSERT_TRUE(eventually([&] { return store->attempts >= 1; })) << "a commit of counts, held";

  // While it is held: a new registration, and another count that falls due
  // (20 ms); the writer takes both in its next round.
  Answer fresh;
  const Sighting added = sighting("ahead", "AHEA-DAHE-ADAH-EADA");
  ASSERT_TRUE(writer->submit(added, fresh.ticket));
  ASSERT_TRUE(writer->count_resend(known.id, 1001));
  std::this_thread::sleep_for(100ms);
  store->let_counts_pass();  // the first commit of counts ends; the next is held

  ASSERT_EQ(fresh.future.wait_for(2s), std::future_status::ready)
      << "the new registration waited for the commit of counts";
  EXPECT_EQ(fresh.future.get(), added.new_code);
  EXPECT_EQ(store->resends(known.id), 1) << "the second count is still held";
  store->hold_counts(false);
  ASSERT_TRUE(eventually([&] { return store->resends(known.id) == 2; }));
  EXPECT_EQ(writer->stop().counts_lost, 0u);
}

// Without room for new rows a new registration hears "not in time" at
// once (the program keeps it and sends it again); counts are still written.
TEST_F(WriterOverFaultyStore, WithoutRoomNewRegistrationsAreRefusedAndCountsGoOn) {
  store->room = false;
  Answer fresh;
  const Sighting refused = sighting("refused", "RRRR-RRRR-RRRR-RRRR");
  ASSERT_TRUE(writer->submit(refused, fresh.ticket));
  ASSERT_TRUE(writer->count_resend(known.id, 1000));
  ASSERT_EQ(fresh.future.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fresh.future.get(), "");
  EXPECT_FALSE(store->stored(refused.id));
  ASSERT_TRUE(eventually([&] { return store->resends(known.id) == 1; }));
  writer->stop();
}

// A stop whose commit hangs gives up at its bound: the store is
// interrupted, the waiting registration hears "not in time", and the
// report says what was given up.
TEST_F(WriterOverFaultyStore, StopGivesUpAtItsBoundAndSaysWhat) {
  store->holding = true;
  Answer fresh;
  ASSERT_TRUE(writer->submit(sighting("held", "HHHH-HHHH-HHHH-HHHH"), fresh.ticket));
  ASSERT_TRUE(eventually([&] { return store->attempts >= 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->count_resend(known.id, 1000 + i));
  const auto begin = std::chrono::steady_clock::now();
  const StopReport report = writer->stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 3s) << "stop-wait is 300 ms";
  ASSERT_TRUE(fresh.given());
  EXPECT_EQ(fresh.future.get(), "");
  EXPECT_FALSE(report.stuck);
  EXPECT_EQ(report.registrations_refused, 1u);
  EXPECT_EQ(report.counts_lost, 1u);
  EXPECT_EQ(report.resends_lost, 3);
  EXPECT_FALSE(writer->submit(known, std::make_shared<Ticket>([](const std::string*) {})))
      << "a stopped writer takes nothing";
}

// The number a family's line without labels shows in the writer's metrics.
uint64_t metric(Writer& writer, const std::string& name) {
  MetricsText out;
  writer.collect(out);
  const std::string& text = out.text();
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size() + 2));
}

class WriterWithRates : public WriterOverFaultyStore {
 protected:
  WriterWithRates() : WriterOverFaultyStore(limited()) {}
  static WriterLimits limited() {
    WriterLimits limits = quick();
    limits.new_per_minute = 3;
    return limits;
  }
  const IpAddress a = *parse_ip("198.51.100.1"), b = *parse_ip("198.51.100.2");
};

// A client's new registrations past its rate are refused ("not in time",
// nothing stored); its sends of stored registrations are not limited,
// another client is not, nor a send without a client.
TEST_F(WriterWithRates, OnlyNewRegistrationsCountAgainstTheirClientsRate) {
  std::vector<std::unique_ptr<Answer>> fresh;
  for (int i = 0; i < 5; ++i) {
    fresh.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(writer->submit(sighting("a" + std::to_string(i), "AAAA-AAAA-AAAA-AAA" +
                                                                     std::string(1, 'A' + i)),
                               fresh.back()->ticket, a));
    ASSERT_EQ(fresh.back()->future.wait_for(2s), std::future_status::ready);
  }
  int stored = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string code = fresh[i]->future.get();
    stored += code.empty() ? 0 : 1;
    EXPECT_EQ(code.empty(), i >= 3) << i;
  }
  EXPECT_EQ(stored, 3);
  for (int i = 0; i < 5; ++i) {
    Answer again;
    ASSERT_TRUE(writer->submit(known, again.ticket, a));
    ASSERT_EQ(again.future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(again.future.get(), known.new_code) << "a stored registration is never limited";
  }
  Answer other, anonymous;
  ASSERT_TRUE(writer->submit(sighting("b", "BBBB-BBBB-BBBB-BBBB"), other.ticket, b));
  ASSERT_TRUE(writer->submit(sighting("n", "NNNN-NNNN-NNNN-NNNN"), anonymous.ticket));
  ASSERT_EQ(other.future.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(anonymous.future.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(other.future.get(), "BBBB-BBBB-BBBB-BBBB");
  EXPECT_EQ(anonymous.future.get(), "NNNN-NNNN-NNNN-NNNN");
  EXPECT_EQ(metric(*writer, "tandrel_new_registrations_total"), 5u);
  EXPECT_EQ(metric(*writer, "tandrel_resends_total"), 5u);
  EXPECT_EQ(metric(*writer, "tandrel_rate_limited_total"), 2u);
  writer->stop();
}

// A registration whose commit fails is charged once, however often it is
// looked up again before it is stored.
TEST_F(WriterWithRates, ARetriedRegistrationIsChargedOnce) {
  store->failing = true;
  std::vector<std::unique_ptr<Answer>> fresh;
  for (int i = 0; i < 3; ++i) {
    fresh.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(writer->submit(sighting("r" + std::to_string(i), "RRRR-RRRR-RRRR-RRR" +
                                                                     std::string(1, 'A' + i)),
                               fresh.back()->ticket, a));
  }
  ASSERT_TRUE(eventually([&] { return store->attempts >= 5; })) << "retried";
  store->failing = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(fresh[i]->future.wait_for(5s), std::future_status::ready);
    EXPECT_NE(fresh[i]->future.get(), "") << i;
  }
  EXPECT_EQ(metric(*writer, "tandrel_rate_limited_total"), 0u);
  writer->stop();
}

class WriterReadiness : public WriterOverFaultyStore {
 protected:
  WriterReadiness() : WriterOverFaultyStore(brisk()) {}
  static WriterLimits brisk() {
    WriterLimits limits = quick();
    limits.max_pending = 4;
    limits.probe_every = 20ms;
    limits.unready_after = 200ms;
    return limits;
  }
  // Whether not_ready() begins with `reason` within 5 s.
  bool says(const std::string& reason) {
    return eventually([&] { return writer->not_ready().value_or("ready").rfind(reason, 0) == 0; });
  }
};

// Ready while the store answers; each way of not being ready says why, and
// readiness comes back when the cause goes.
TEST_F(WriterReadiness, SaysWhyItIsNotReady) {
  EXPECT_EQ(writer->not_ready(), std::nullopt);

  // Commits fail while look-ups work: the look-ups do not hide it.
  store->failing = true;
  Answer first;
  ASSERT_TRUE(writer->submit(sighting("f", "FFFF-FFFF-FFFF-FFFF"), first.ticket));
  EXPECT_TRUE(says("storing has failed for ")) << writer->not_ready().value_or("ready");
  store->failing = false;
  EXPECT_TRUE(says("ready"));

  // The disk reserve: found by the idle probe.
  store->room = false;
  EXPECT_TRUE(says("no room for new registrations"));
  store->room = true;
  EXPECT_TRUE(says("ready"));

  // A commit that hangs: the writer falls behind, then the store is silent.
  store->holding = true;
  const int attempts = store->attempts;
  Answer held;
  ASSERT_TRUE(writer->submit(sighting("h", "HHHH-HHHH-HHHH-HHHH"), held.ticket));
  ASSERT_TRUE(eventually([&] { return store->attempts > attempts; })) << "held in its commit";
  Answer q1, q2;
  ASSERT_TRUE(writer->submit(sighting("q1", "QQQQ-QQQQ-QQQQ-QQQA"), q1.ticket));
  ASSERT_TRUE(writer->submit(sighting("q2", "QQQQ-QQQQ-QQQQ-QQQB"), q2.ticket));
  EXPECT_TRUE(says("2 registrations wait for the writer (at most 4)"))
      << writer->not_ready().value_or("ready");
  EXPECT_TRUE(says("the database has not answered for "));

  // Stopping.
  std::thread stopping([&] { writer->stop(); });
  EXPECT_TRUE(says("stopping"));
  stopping.join();
}

}  // namespace
}  // namespace regserver
