// The storage layer on its own, against the same real databases: batches
// larger than one statement, and resends mixed with new registrations; the
// schema as migrations make it, and the plans of its searches.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "server/store/open.h"
#include "server/store/postgres/connection.h"
#include "server/store/postgres/lookup.h"
#include "server/store/query.h"
#include "server/store/store.h"
#include "server/tests/support/backend.h"
#include "server/tests/support/scanned_figures.h"
#include "server/tests/support/sightings.h"

namespace regserver::test {
namespace {

// `batch` in identity order, as the store takes it.
std::vector<Sighting> by_identity(std::vector<Sighting> batch) {
  std::sort(batch.begin(), batch.end(),
            [](const Sighting& a, const Sighting& b) { return identity_less(a.id, b.id); });
  return batch;
}

// ---------------------------------------------------------------- figures

constexpr int64_t kDay = 86400;

// Registration `i` for the figures' tests: its facets' values from small
// sets (empty ones, a windows-1252 letter above 0x7F, ages that are no
// number), its wishes by its number; every tenth shares one e-mail address.
Sighting figured(int i, int64_t seen, int64_t count = 1) {
  static const char* const kCountries[] = {"Norway", "Spain", "", "\xC5land", "Zambia"};
  static const char* const kOs[] = {"XP", "2000", "98"};
  static const char* const kSexes[] = {"Male", "Female", ""};
  static const char* const kAges[] = {"25", "", "17", "abc", "70", "25 "};
  Sighting s = test_sighting("fig" + std::to_string(i), seen, count);
  s.reg.country = kCountries[i % 5];
  s.reg.os = kOs[i % 3];
  s.reg.sex = kSexes[i % 3 == 1 ? 1 : i % 7 == 0 ? 2 : 0];
  s.reg.age = kAges[i % 6];
  s.reg.ml = i % 2 == 0;
  s.reg.update = i % 3 == 0;
  if (i % 10 == 7) s.reg.email = "shared@example.invalid";
  s.id = identity_of(s.reg);
  return s;
}

// Records `fresh` and `counts`, each sorted by identity as the store takes
// them; returns the codes in `fresh`'s sorted order.
std::vector<std::string> record_sorted(StoreWriter& store, std::vector<Sighting> fresh,
                                       std::vector<ResendCount> counts) {
  std::sort(counts.begin(), counts.end(),
            [](const ResendCount& a, const ResendCount& b) { return identity_less(a.id, b.id); });
  return store.record(by_identity(std::move(fresh)), counts);
}

TEST(Store, LargeBatchesAndResendsMixedWithNewRegistrations) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  auto store = open_store_writer(db->target());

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
  auto reader = open_store_reader(db->target());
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
    auto store = open_store_writer(db->target());
    code = store->record({test_sighting("kept", 1000, 1)}, {}).at(0);
  }
  auto store = open_store_writer(db->target());  // schema already current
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
// no count is lost and no row is stored twice. Both store the same new
// registrations too (one stores each, the other's sighting is a resend of
// it); the figures both keep lose nothing either.
TEST(Store, ConcurrentWritersWithOverlappingBatchesLoseNothing) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  constexpr int kRows = 200, kRounds = 30, kNew = 5;
  std::vector<Sighting> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(test_sighting("w" + std::to_string(i), 1000, 1));
  rows = by_identity(std::move(rows));
  open_store_writer(db->target())->record(rows, {});

  std::atomic<int> retried{0}, failed{0};
  auto writer = [&](int seed) {
    auto store = open_store_writer(db->target());
    for (int round = 0; round < kRounds; ++round) {
      // Counts for every row, and every row again as a "new" sighting of a
      // registration another instance stored meanwhile.
      std::vector<ResendCount> counts;
      std::vector<Sighting> fresh;
      for (int i = 0; i < kRows; ++i) {
        if ((i + round + seed) % 2 == 0) counts.push_back(ResendCount{rows[i].id, 1, 2000});
        else fresh.push_back(rows[i]);  // count 1: adds one resend to the stored row
      }
      // The same new registrations from both, each with a code of its own.
      for (int k = 0; k < kNew; ++k)
        fresh.push_back(figured(round * kNew + k, 2000 + round * kDay));
      fresh = by_identity(std::move(fresh));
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
  ASSERT_EQ(stored.size(), static_cast<size_t>(kRows + kRounds * kNew));
  for (const StoredRow& r : stored)
    EXPECT_EQ(r.resends, r.fname.rfind("fig", 0) == 0 ? 1 : 2 * kRounds) << r.fname;
  expect_figures_exact(*db, 0, kRounds, "after both writers");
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
    auto store = open_store_writer(db->target());
    const std::shared_ptr<CommitSync> sync = store->commit_sync();
    auto reader = open_store_reader(db->target());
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
  auto store = open_store_writer(db->target());
  EXPECT_EQ(static_cast<int64_t>(db->rows().size()), total);
  const Sighting last = test_sighting("c" + std::to_string(kCommits - 1) + "r0", 0, 1);
  EXPECT_NE(store->find_codes({last.id}).at(0), "");
  if (db->name().rfind("SQLite", 0) == 0) {
    EXPECT_EQ(db->number("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
              0);
  }
}

// Where other writers' commits are made durable by a separate flush, a
// look-up's stamp is vouched for once a flush begun after the commit has
// finished, and not before: a new row, a row counted since (a new
// version), a tombstone.
TEST(Store, ALookUpsStampIsVouchedForOnlyByAFlushBegunAfterItsCommit) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  auto store = open_store_writer(db->target());
  const std::shared_ptr<CommitSync> sync = store->commit_sync();
  if (!sync || !store->shared_with_other_writers())
    GTEST_SKIP() << db->name() << ": its look-ups find no other writer's commits";
  auto lookup = open_store_lookup(db->target());
  const Sighting kept = test_sighting("stamped-kept", 100, 1);
  const Sighting gone = test_sighting("stamped-gone", 100, 1);
  store->record(by_identity({kept, gone}), {});
  const auto stamp_of = [&](const Sighting& s) {
    return lookup->find_stamped({s.id}).at(0).stamp;
  };

  struct Step {
    const char* what;
    std::function<void()> commit;
    const Sighting& found;
  };
  const Step steps[] = {
      {"a new row", [] {}, kept},
      {"a row counted since", [&] { store->record({}, {ResendCount{kept.id, 1, 200}}); }, kept},
      {"a tombstone", [&] { store->erase(store->find_codes({gone.id}).at(0), ""); }, gone},
  };
  for (const Step& step : steps) {
    step.commit();
    const CommitStamp stamp = stamp_of(step.found);
    ASSERT_TRUE(stamp.known()) << step.what;
    EXPECT_FALSE(sync->durable(stamp)) << step.what << ": vouched for before a flush";
    sync->sync();
    EXPECT_TRUE(sync->durable(stamp)) << step.what << ": not vouched for after a flush";
    EXPECT_FALSE(sync->durable(CommitStamp{"another run", stamp.number})) << step.what;
  }
}

// A look-up's statement is planned once, on a store that may still be
// empty: its plan must probe the identity index for each identity looked
// up. A plan that scans the small table would be kept, and scan the whole
// table on every look-up as it grows.
TEST(Store, ALookUpPlannedOnAnEmptyStoreProbesTheIdentityIndex) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  if (db->target().postgres_url.empty())
    GTEST_SKIP() << db->name() << ": with no statistics its planner takes the index for an equality";
  open_store_writer(db->target());  // the schema, and no row
  PgSession session(db->target().postgres_url);
  session.exec("SET plan_cache_mode = force_generic_plan");  // the plan that is kept
  EXPECT_TRUE(find_stamped(session, {test_sighting("absent", 1).id}).at(0).code.empty());
  const PgResult r = session.run(Sql{"EXPLAIN EXECUTE find_codes('{}')", {}}, "explain");
  std::string plan;
  for (int row = 0; row < PQntuples(r.get()); ++row) plan += field_bytes(r.get(), row, 0) + "\n";
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  for (const char* index : {"registrations_ident_key", "erased_pkey"})
    EXPECT_NE(plan.find(index), std::string::npos) << index << " unused:\n" << plan;
}

// The maker's figures take the registrations first seen in the range and no
// other; resends by the day they arrived. Groups come largest first, equal
// ones in byte order (a windows-1252 letter above 0x7F after ASCII), and an
// empty value is a group of its own.
TEST(Store, FiguresCountTheRegistrationsFirstSeenInTheirRange) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  auto store = open_store_writer(db->target());
  constexpr int64_t kFrom = 20000, kTo = 20002;
  struct Row {
    const char* fname;
    int64_t seen;
    const char* country;
    const char* os;
    const char* sex;
    const char* age;
    bool ml, update;
  };
  const Row rows[] = {
      {"r1", kFrom * kDay, "Norway", "XP", "Male", "20-29", true, false},
      {"r2", kFrom * kDay + 3600, "Norway", "XP", "Female", "30-39", true, true},
      {"r3", kFrom * kDay + 7200, "Spain", "2000", "Female", "20-29", false, false},
      {"r4", (kFrom + 1) * kDay, "Spain", "XP", "Male", "", false, true},
      {"r5", kTo * kDay, "\xC5land", "98", "Male", "20-29", true, false},
      {"r6", (kTo + 1) * kDay - 1, "Zambia", "XP", "Female", "", false, false},
      {"before", kFrom * kDay - 1, "Iceland", "ME", "Male", "40-49", true, true},
      {"after", (kTo + 1) * kDay, "Iceland", "ME", "Male", "40-49", true, true},
  };
  std::map<std::string, Sighting> by_name;
  std::vector<Sighting> fresh;
  for (const Row& r : rows) {
    Sighting s = test_sighting(r.fname, r.seen, 1);
    s.reg.country = r.country;
    s.reg.os = r.os;
    s.reg.sex = r.sex;
    s.reg.age = r.age;
    s.reg.ml = r.ml;
    s.reg.update = r.update;
    s.id = identity_of(s.reg);
    by_name[r.fname] = s;
    fresh.push_back(s);
  }
  store->record(by_identity(std::move(fresh)), {});
  // Resends: of r1 and of "before" on the day after the first, of r4 on the
  // last day, of "after" past the range.
  const std::vector<ResendCount> counts = {
      {by_name["r1"].id, 2, (kFrom + 1) * kDay + 5},
      {by_name["before"].id, 5, (kFrom + 1) * kDay + 9},
      {by_name["r4"].id, 1, kTo * kDay + 1},
      {by_name["after"].id, 4, (kTo + 1) * kDay + 1},
  };
  std::vector<ResendCount> sorted = counts;
  std::sort(sorted.begin(), sorted.end(),
            [](const ResendCount& a, const ResendCount& b) { return identity_less(a.id, b.id); });
  store->record({}, sorted);

  using Counts = std::vector<std::pair<int64_t, int64_t>>;
  using Groups = std::vector<std::pair<std::string, int64_t>>;
  const Summary sum = open_store_reader(db->target())->summarize(kFrom, kTo);
  EXPECT_EQ(sum.registrations, 6);
  EXPECT_EQ(sum.newsletter, 3);
  EXPECT_EQ(sum.updates, 2);
  EXPECT_EQ(sum.resends, 3) << "resends of the registrations in the range";
  EXPECT_EQ(sum.per_day, (Counts{{kFrom, 3}, {kFrom + 1, 1}, {kTo, 2}}));
  EXPECT_EQ(sum.resends_per_day, (Counts{{kFrom + 1, 7}, {kTo, 1}}));
  EXPECT_EQ(sum.by_country, (Groups{{"Norway", 2}, {"Spain", 2}, {"Zambia", 1}, {"\xC5land", 1}}));
  EXPECT_EQ(sum.by_os, (Groups{{"XP", 4}, {"2000", 1}, {"98", 1}}));
  EXPECT_EQ(sum.by_sex, (Groups{{"Female", 3}, {"Male", 3}}));
  EXPECT_EQ(sum.by_age, (Groups{{"20-29", 3}, {"", 2}, {"30-39", 1}}));

  // A range with nothing in it: zeros and empty lists.
  const Summary none = open_store_reader(db->target())->summarize(kFrom - 9, kFrom - 5);
  EXPECT_EQ(none.registrations, 0);
  EXPECT_EQ(none.resends, 0);
  EXPECT_TRUE(none.per_day.empty() && none.by_country.empty() && none.by_age.empty());
}

// The figures are kept as registrations come and go, and equal at every
// step what a pass over the rows counts: new registrations (seen once or
// more, at a day's first and last second), resends counted to rows first
// seen on other days, sightings of rows another writer stored meanwhile,
// erasures (by code, and by an e-mail several share), resends of erased
// ones, an expiry and a new sighting of an expired one; after a restart;
// and when a store made before them gains them by its migration.
TEST(Store, KeptFiguresEqualAFullScanThroughEveryChange) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  // Days across two boundaries of the figures' blocks (20000 begins one).
  constexpr int64_t kFirst = 19995, kLast = kFirst + 44;
  auto store = open_store_writer(db->target());

  // 60 new registrations over 45 days; every fourth seen more than once.
  std::vector<Sighting> all;
  for (int i = 0; i < 60; ++i) {
    const int64_t day = kFirst + (i * 7) % 45;
    const int64_t second = i % 6 == 0 ? 0 : i % 6 == 1 ? kDay - 1 : (i * 977) % kDay;
    all.push_back(figured(i, day * kDay + second, i % 4 == 0 ? 1 + i % 3 : 1));
  }
  std::map<std::string, std::string> code_of;  // first name -> stored code
  {
    const std::vector<Sighting> sorted = by_identity(all);
    const std::vector<std::string> codes = store->record(sorted, {});
    for (size_t i = 0; i < sorted.size(); ++i) code_of[sorted[i].reg.fname] = codes[i];
  }
  expect_figures_exact(*db, kFirst, kLast, "new registrations");

  // Resends counted on later days, and sightings of stored rows as if
  // another writer had stored them meanwhile (a new code each), beside two
  // new registrations.
  {
    std::vector<ResendCount> counts;
    for (int i = 0; i < 60; i += 3) counts.push_back({all[i].id, 1 + i % 4, (kLast + 1) * kDay + i});
    std::vector<Sighting> fresh;
    for (int i = 1; i < 60; i += 9) fresh.push_back(figured(i, kLast * kDay + 5, 2));
    fresh.push_back(figured(100, kFirst * kDay + 30));
    fresh.push_back(figured(101, kLast * kDay + kDay - 1, 3));
    record_sorted(*store, fresh, counts);
  }
  expect_figures_exact(*db, kFirst, kLast, "resends and sightings of stored rows");

  // Erasures: one by code, then every row of a shared e-mail address.
  EXPECT_EQ(store->erase(code_of["fig4"], "").codes.size(), 1u);
  EXPECT_EQ(store->erase("", "Shared@Example.invalid").codes.size(), 6u);
  expect_figures_exact(*db, kFirst, kLast, "erasures");

  // Resends of erased ones go to their tombstones, not the figures.
  record_sorted(*store, {figured(4, (kLast + 2) * kDay, 2)},
                {{all[17].id, 3, (kLast + 2) * kDay}, {all[27].id, 1, (kLast + 2) * kDay}});
  expect_figures_exact(*db, kFirst, kLast, "resends of erased registrations");

  // An expiry of three rows back-dated in the store, in batches of two; a
  // row last seen at the limit itself stays.
  db->exec("UPDATE registrations SET last_seen = 500 WHERE code IN ('" + code_of["fig5"] +
           "', '" + code_of["fig10"] + "', '" + code_of["fig11"] + "')");
  db->exec("UPDATE registrations SET last_seen = 1000 WHERE code = '" + code_of["fig12"] + "'");
  EXPECT_EQ(store->expire(1000, 2).size(), 2u);
  EXPECT_EQ(store->expire(1000, 2).size(), 1u);
  EXPECT_EQ(store->expire(1000, 2).size(), 0u);
  expect_figures_exact(*db, kFirst, kLast, "an expiry");

  // An expired registration sighted again is new; a count for another finds
  // nothing to count.
  record_sorted(*store, {figured(5, (kLast + 3) * kDay + 7)}, {{all[10].id, 2, (kLast + 3) * kDay}});
  expect_figures_exact(*db, kFirst, kLast + 3, "an expired registration sighted again");

  // A restart keeps them.
  store.reset();
  store = open_store_writer(db->target());
  expect_figures_exact(*db, kFirst, kLast + 3, "after a restart");
  const Summary before = open_store_reader(db->target())->summarize(0, kLast + 1000);

  // A store from before the figures (its version one step back, no
  // figures table) gains them, built from its rows, when it is opened.
  store.reset();
  db->exec("DROP TABLE figures");
  db->exec("UPDATE schema_version SET version = version - 1");
  store = open_store_writer(db->target());
  expect_figures_exact(*db, kFirst, kLast + 3, "built by the migration");
  const Summary after = open_store_reader(db->target())->summarize(0, kLast + 1000);
  EXPECT_EQ(after.per_day, before.per_day);
  EXPECT_EQ(after.by_age, before.by_age);
  EXPECT_EQ(after.resends, before.resends);
  // Values no registration holds any more leave no row behind (an erased
  // value must not stay in the figures).
  EXPECT_EQ(db->number("SELECT count(*) FROM figures WHERE registrations = 0"), 0);
}

// Expiry deletes registrations not seen since the limit, the longest
// unseen first and no more than asked at once, and keeps no tombstone: a
// later sighting is stored anew with its new code, and resends of it count
// there.
TEST(Store, ExpiryDeletesTheLongUnseenWithoutATombstone) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  auto store = open_store_writer(db->target());
  std::vector<Sighting> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(test_sighting("e" + std::to_string(i), 1000 + i));
  rows.push_back(test_sighting("recent", 5000));
  rows = by_identity(std::move(rows));
  store->record(rows, {});
  // "e3" was resent since: its last sighting keeps it.
  const Sighting e3 = test_sighting("e3");
  store->record({}, {{e3.id, 1, 4999}});

  const std::vector<Identity> first = store->expire(4000, 2);
  const std::vector<Identity> second = store->expire(4000, 10);
  const Sighting e0 = test_sighting("e0"), e1 = test_sighting("e1"), e2 = test_sighting("e2"),
                 e4 = test_sighting("e4");
  EXPECT_EQ(std::set<Identity>(first.begin(), first.end()), (std::set<Identity>{e0.id, e1.id}))
      << "the longest unseen first";
  EXPECT_EQ(std::set<Identity>(second.begin(), second.end()), (std::set<Identity>{e2.id, e4.id}));
  EXPECT_TRUE(store->expire(4000, 10).empty());
  std::vector<std::string> left;
  for (const StoredRow& r : db->rows()) left.push_back(r.fname);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"e3", "recent"}));
  EXPECT_EQ(db->number("SELECT count(*) FROM erased"), 0) << "no tombstone";

  // Sighted again: stored anew, with the new code; counted there.
  Sighting again = test_sighting("e0", 6000, 1);
  EXPECT_EQ(store->find_codes({again.id}).at(0), "");
  EXPECT_EQ(store->record({again}, {}).at(0), again.new_code);
  store->record({}, {{again.id, 2, 6100}});
  for (const StoredRow& r : db->rows()) {
    if (r.fname != "e0") continue;
    EXPECT_EQ(r.code, again.new_code);
    EXPECT_EQ(r.first_seen, 6000);
    EXPECT_EQ(r.last_seen, 6100);
    EXPECT_EQ(r.resends, 2);
  }
}

// The registrations table's columns: the row number, the identity, the
// code, the thirteen fields in the table's order, the times and resends.
// (The first migration writes them out by hand; kFields is what every query
// and the identity take them from.)
TEST(Store, RegistrationsHoldTheFieldsColumnsInOrder) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  open_store_writer(db->target());
  std::vector<std::string> expected = {"id", "ident", "code"};
  for (const Field& f : kFields) expected.push_back(f.column);
  for (const char* column : {"first_seen", "last_seen", "resends"}) expected.push_back(column);
  const bool postgres = !db->target().postgres_url.empty();
  EXPECT_EQ(db->texts(postgres ? "SELECT column_name FROM information_schema.columns"
                                 " WHERE table_name = 'registrations' ORDER BY ordinal_position"
                               : "SELECT name FROM pragma_table_info('registrations')"
                                 " ORDER BY cid"),
            expected);
}

// A narrow search is an index range in each searched column: the query's
// folded expressions are the keys of the indexes the migrations made (were
// they not, every search would read the whole table).
TEST(Store, NarrowSearchGoesThroughTheSearchIndexes) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  {
    auto store = open_store_writer(db->target());
    std::vector<Sighting> rows;
    for (int i = 0; i < 20000; ++i)
      rows.push_back(test_sighting("Row" + std::to_string(i), 1000 + i));
    rows.push_back(test_sighting("Needle", 5000));
    store->record(by_identity(std::move(rows)), {});
  }
  const bool postgres = !db->target().postgres_url.empty();
  if (postgres) db->exec("ANALYZE registrations");  // as autovacuum has by then
  Filter filter;
  filter.search = "needle";  // a word that could begin a code too
  ListRequest first_page;
  for (SortKey sort : {SortKey::kFirstSeen, SortKey::kLastSeen, SortKey::kResends}) {
    first_page.sort = sort;
    const std::string plan = db->plan(list_query(Dialect{postgres}, filter, first_page));
    std::string unused;
    for (const char* index : {"registrations_fname_folded", "registrations_lname_folded",
                              "registrations_email_folded", "registrations_code"})
      if (plan.find(index) == std::string::npos) unused += std::string(" ") + index;
    EXPECT_EQ(unused, "") << "sorted by " << static_cast<int>(sort) << ", unused:" << unused
                          << "\n" << plan;
  }
  // And it finds the row.
  const auto found = open_store_reader(db->target())->list(filter, first_page);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].r.reg.fname, "Needle");
}

// A database whose schema a newer server made is refused, and left as it
// is; the server that made it opens it again.
TEST(Store, ASchemaNewerThanTheServerIsRefused) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  open_store_writer(db->target())->record({test_sighting("kept")}, {});
  db->exec("UPDATE schema_version SET version = version + 1");
  try {
    open_store_writer(db->target());
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), "schema");
    EXPECT_NE(std::string(e.what()).find("is newer than this server's"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(db->rows().size(), 1u);
  db->exec("UPDATE schema_version SET version = version - 1");
  EXPECT_NO_THROW(open_store_writer(db->target()));
}

}  // namespace
}  // namespace regserver::test
