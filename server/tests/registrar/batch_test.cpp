// The writer's batch rules, without threads or a database.

#include "server/registrar/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tests/support/sightings.h"

namespace regserver {
namespace {

std::shared_ptr<Ticket> ticket() { return std::make_shared<Ticket>([](const std::string*) {}); }

Job job(const std::string& fname, int64_t seen) { return Job{test_sighting(fname, seen), ticket(), {}}; }

// Each row as "fname count seen tickets".
std::vector<std::string> shown(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows)
    out.push_back(r.sighting.reg.fname + " " + std::to_string(r.sighting.count) + " " +
                  std::to_string(r.sighting.seen) + " " + std::to_string(r.tickets.size()));
  return out;
}

TEST(Batch, OneRowPerRegistrationInTheOrderTheyCame) {
  std::vector<Job> jobs;
  jobs.push_back(job("b", 10));
  jobs.push_back(job("a", 30));
  jobs.push_back(job("b", 20));  // the same registration again: counted, latest time kept
  jobs.push_back(job("b", 5));
  std::vector<Row> rows = rows_of(jobs);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(shown(rows), (std::vector<std::string>{"b 3 20 3", "a 1 30 1"}));

  std::vector<Job> later;
  later.push_back(job("c", 40));
  later.push_back(job("a", 50));
  merge_rows(rows, rows_of(later));
  EXPECT_EQ(shown(rows), (std::vector<std::string>{"b 3 20 3", "a 2 50 2", "c 1 40 1"}));
}

TEST(Batch, RowsNobodyWaitsForAreLeftOut) {
  std::vector<Job> jobs;
  jobs.push_back(job("answered", 1));
  jobs.push_back(job("half", 1));
  jobs.push_back(job("half", 1));
  jobs.push_back(job("waiting", 1));
  jobs[0].ticket->settle(nullptr);
  jobs[1].ticket->settle(nullptr);  // one of two senders still waits
  std::vector<Row> rows = rows_of(jobs);
  drop_abandoned(rows);
  EXPECT_EQ(shown(rows), (std::vector<std::string>{"half 2 1 2", "waiting 1 1 1"}));
}

TEST(Batch, CountsOfRowsBeingStoredWaitAndTheRestGoInIdentityOrder) {
  const Sighting stored = test_sighting("stored"), other = test_sighting("other"),
                 third = test_sighting("third");
  Counts waiting;
  waiting[stored.id].add(2, 100);
  waiting[other.id].add(1, 300);
  waiting[third.id].add(4, 200);
  std::vector<Job> jobs;
  jobs.push_back(Job{stored, ticket(), {}});
  const std::vector<Row> rows = rows_of(jobs);

  std::vector<ResendCount> taken = take_counts(waiting, rows, /*room=*/10);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(identity_less(taken[0].id, taken[1].id));
  ASSERT_EQ(waiting.size(), 1u) << "the count of the row being stored waits";
  EXPECT_EQ(waiting.begin()->first, stored.id);

  // No more than the room; what is given back is merged, not replaced.
  waiting[other.id].add(1, 400);
  EXPECT_EQ(take_counts(waiting, {}, /*room=*/1).size(), 1u);
  EXPECT_EQ(waiting.size(), 1u);
  return_counts(waiting, taken);
  int64_t total = 0;
  for (const auto& [id, c] : waiting) total += c.count;
  EXPECT_EQ(total, 2 + 1 + 4 + 1 - 1) << "one registration's count was taken and not given back";
}

// The counts a commit may take follow what the last ones cost: down at
// once to the target's worth, up at most twice a full commit, between 16
// and the batch's limit.
TEST(Batch, CountBudgetFollowsWhatACountCosts) {
  using std::chrono::microseconds;
  struct Step {
    size_t counts;
    int64_t took_us;
    size_t next;
    const char* why;
  };
  const Step steps[] = {
      {1000, 40000, 500, "40 us a count: 500 fit in 20 ms"},
      {500, 5000, 1000, "10 us a count: 2,000 would fit; twice at most"},
      {1000, 2000000, 16, "2 ms a count: 10 fit, 16 at least"},
      {10, 1000, 16, "a commit that was not full does not grow it"},
      {16, 1000, 32, "a full one does, twice"},
      {0, 5000000, 32, "a commit without counts says nothing"},
      {32, 0, 64, "no time measured: twice"},
      {64, 64, 128, "..."},
      {128, 128, 256, "..."},
      {256, 256, 512, "..."},
      {512, 512, 1000, "up to the batch's limit"},
      {1000, 20000, 1000, "20 us a count: exactly the target"},
  };
  CountBudget budget(1000, microseconds(20000));
  EXPECT_EQ(budget.next(), 1000u) << "no commit yet: the batch's limit";
  for (const Step& s : steps) {
    budget.spent(s.counts, microseconds(s.took_us));
    EXPECT_EQ(budget.next(), s.next) << s.counts << " counts in " << s.took_us << " us: " << s.why;
  }
  EXPECT_EQ(CountBudget(4, microseconds(20000)).next(), 16u) << "never below 16";
}

TEST(Batch, ResendsByDay) {
  struct Case {
    const char* what;
    std::vector<Sighting> fresh;
    std::vector<ResendCount> counts;
    std::vector<std::pair<int64_t, int64_t>> days;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"a new row seen once adds none", {test_sighting("a", 86400 * 3)}, {}, {}},
      {"a new row seen three times adds two on its day",
       {test_sighting("a", 86400 * 3 + 5, 3)}, {}, {{3, 2}}},
      {"counts on the day of their latest sighting, days merged and ordered",
       {test_sighting("a", 86400 * 5, 2)},
       {{test_sighting("b").id, 4, 86400 * 5 + 86399}, {test_sighting("c").id, 1, 86400 * 2}},
       {{2, 1}, {5, 5}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resends_by_day(c.fresh, c.counts), c.days) << c.what;
}

}  // namespace
}  // namespace regserver
