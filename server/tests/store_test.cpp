// The storage layer on its own, against the same real databases: batches
// larger than one statement, and resends mixed with new registrations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "server/src/store.h"
#include "server/tests/backend.h"
#include "server/tests/sightings.h"

namespace regserver::test {
namespace {

// `batch` in identity order, as the store takes it.
std::vector<Sighting> by_identity(std::vector<Sighting> batch) {
  std::sort(batch.begin(), batch.end(),
            [](const Sighting& a, const Sighting& b) { return identity_less(a.id, b.id); });
  return batch;
}

TEST(Store, LargeBatchesAndResendsMixedWithNewRegistrations) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  auto store = open_store(db->target(), StoreRole::kWriter);

  // More rows than one PostgreSQL statement takes (500).
  std::vector<Sighting> first;
  for (int i = 0; i < 1201; ++i) first.push_back(test_sighting("f" + std::to_string(i), 1000, 1));
  std::vector<std::string> codes = store->record(first, {});
  ASSERT_EQ(codes.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i)
    ASSERT_EQ(codes[i], first[i].new_code) << "row " << i << " is new: it keeps its new code";

  // Every old one again (seen twice more, later) and one new one seen 3 times.
  std::vector<Sighting> second;
  for (int i = 0; i < 1201; ++i) second.push_back(test_sighting("f" + std::to_string(i), 2000, 2));
  second.push_back(test_sighting("fresh", 2000, 3));
  std::vector<std::string> again = store->record(second, {});
  ASSERT_EQ(again.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i)
    ASSERT_EQ(again[i], codes[i]) << "row " << i << " keeps its stored code";
  EXPECT_EQ(again.back(), second.back().new_code);

  // An older sighting never moves last_seen back.
  store->record({test_sighting("f0", 1500, 1)}, {});

  std::map<std::string, StoredRow> rows;
  for (const StoredRow& r : db->rows()) rows[r.fname] = r;
  ASSERT_EQ(rows.size(), 1202u);
  EXPECT_EQ(rows["f0"].resends, 3);
  EXPECT_EQ(rows["f0"].first_seen, 1000);
  EXPECT_EQ(rows["f0"].last_seen, 2000);
  EXPECT_EQ(rows["f1200"].resends, 2);
  EXPECT_EQ(rows["fresh"].resends, 2);
  EXPECT_EQ(rows["fresh"].first_seen, 2000);

  // The read side sees the same, through a reader connection.
  auto reader = open_store(db->target(), StoreRole::kReader);
  Summary sum = reader->summarize(0, 1000000);
  EXPECT_EQ(sum.registrations, 1202);
  EXPECT_EQ(sum.resends, 3 + 1200 * 2 + 2);
  size_t listed = 0;
  reader->for_each_registration([&listed](const StoredRegistration&) { return ++listed > 0; });
  EXPECT_EQ(listed, 1202u);
}

TEST(Store, ReopeningMigratesNothingTwiceAndKeepsRows) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  std::string code;
  {
    auto store = open_store(db->target(), StoreRole::kWriter);
    code = store->record({test_sighting("kept", 1000, 1)}, {}).at(0);
  }
  auto store = open_store(db->target(), StoreRole::kWriter);  // schema already current
  const Sighting kept = test_sighting("kept", 1000, 1);
  const Sighting absent = test_sighting("absent", 1000, 1);
  const std::vector<std::string> codes = store->find_codes({absent.id, kept.id});
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], "");
  EXPECT_EQ(codes[1], code);
  EXPECT_EQ(db->rows().size(), 1u);
}

// Two writers (as two server instances have) committing overlapping batches
// at once: every batch in identity order, a retryable failure tried again;
// no count is lost and no row is stored twice.
TEST(Store, ConcurrentWritersWithOverlappingBatchesLoseNothing) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  constexpr int kRows = 200, kRounds = 30;
  std::vector<Sighting> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(test_sighting("w" + std::to_string(i), 1000, 1));
  rows = by_identity(std::move(rows));
  open_store(db->target(), StoreRole::kWriter)->record(rows, {});

  std::atomic<int> retried{0}, failed{0};
  auto writer = [&](int seed) {
    auto store = open_store(db->target(), StoreRole::kWriter);
    for (int round = 0; round < kRounds; ++round) {
      // Counts for every row, and every row again as a "new" sighting of a
      // registration another instance stored meanwhile.
      std::vector<ResendCount> counts;
      std::vector<Sighting> fresh;
      for (int i = 0; i < kRows; ++i) {
        if ((i + round + seed) % 2 == 0) counts.push_back(ResendCount{rows[i].id, 1, 2000});
        else fresh.push_back(rows[i]);  // count 1: adds one resend to the stored row
      }
      for (int attempt = 0;; ++attempt) {
        try {
          store->record(fresh, counts);
          break;
        } catch (const StoreError& e) {
          if (!e.retryable() || attempt > 50) {
            ++failed;
            ADD_FAILURE() << e.what();
            break;
          }
          ++retried;
        }
      }
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(failed, 0);
  std::printf("retried commits: %d\n", retried.load());
  const auto stored = db->rows();
  ASSERT_EQ(stored.size(), static_cast<size_t>(kRows));
  for (const StoredRow& r : stored) EXPECT_EQ(r.resends, 2 * kRounds) << r.fname;
}

// Many small commits, as a busy writer makes them, with every commit's
// durability flush: another connection sees each commit whole as soon as
// it returns (the log's writes are gathered, never published early); the
// log outgrows the point where it is copied into the file meanwhile; after
// the writer closes, a new one finds every row and a sound file.
TEST(Store, EveryCommitIsSeenWholeByOtherConnectionsAndSurvivesReopening) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  constexpr int kCommits = 600, kRows = 25;
  {
    auto store = open_store(db->target(), StoreRole::kWriter);
    const std::shared_ptr<CommitSync> sync = store->commit_sync();
    auto reader = open_store(db->target(), StoreRole::kReader);
    for (int c = 0; c < kCommits; ++c) {
      std::vector<Sighting> batch;
      // One batch far larger than one gathered write (128 KiB).
      const int rows = c == kCommits / 2 ? 2000 : kRows;
      for (int i = 0; i < rows; ++i)
        batch.push_back(test_sighting("c" + std::to_string(c) + "r" + std::to_string(i), 1000 + c, 1));
      store->record(by_identity(std::move(batch)), {});
      if (sync) sync->sync();
      if (c % 50 == 0 || c == kCommits / 2) {
        const int64_t expected =
            static_cast<int64_t>(c + 1) * kRows + (c >= kCommits / 2 ? 2000 - kRows : 0);
        ASSERT_EQ(reader->summarize(0, 1000000).registrations, expected) << "after commit " << c;
      }
    }
  }
  const int64_t total = static_cast<int64_t>(kCommits - 1) * kRows + 2000;
  auto store = open_store(db->target(), StoreRole::kWriter);
  EXPECT_EQ(static_cast<int64_t>(db->rows().size()), total);
  const Sighting last = test_sighting("c" + std::to_string(kCommits - 1) + "r0", 0, 1);
  EXPECT_NE(store->find_codes({last.id}).at(0), "");
  if (db->name().rfind("SQLite", 0) == 0) {
    EXPECT_EQ(db->number("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
              0);
  }
}

}  // namespace
}  // namespace regserver::test
