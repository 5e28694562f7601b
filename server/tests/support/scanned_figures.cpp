#include "server/tests/support/scanned_figures.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "server/store/open.h"

namespace regserver::test {

Summary scanned_figures(StoreReader& reader, int64_t from_day, int64_t to_day) {
  Summary sum;
  std::map<int64_t, int64_t> days;
  std::map<std::string, int64_t> country, os, sex, age;
  reader.for_each_registration([&](const StoredRegistration& r) {
    const int64_t day = r.first_seen / 86400;
    if (day < from_day || day > to_day) return true;
    ++sum.registrations;
    sum.newsletter += r.reg.ml;
    sum.updates += r.reg.update;
    sum.resends += r.resends;
    ++days[day];
    ++country[r.reg.country];
    ++os[r.reg.os];
    ++sex[r.reg.sex];
    ++age[r.reg.age];
    return true;
  });
  sum.per_day.assign(days.begin(), days.end());
  sum.by_country.assign(country.begin(), country.end());
  sum.by_os.assign(os.begin(), os.end());
  sum.by_sex.assign(sex.begin(), sex.end());
  sum.by_age.assign(age.begin(), age.end());
  for (auto* groups : {&sum.by_country, &sum.by_os, &sum.by_sex, &sum.by_age}) order_groups(*groups);
  return sum;
}

void expect_figures_exact(const Backend& db, int64_t first_day, int64_t last_day,
                          const std::string& when) {
  SCOPED_TRACE(when);
  auto reader = open_store_reader(db.target());
  const int64_t block = (first_day + 31) / 32 * 32;  // the first whole block's first day
  const std::pair<int64_t, int64_t> ranges[] = {
      {0, last_day + 1000},             // everything
      {first_day, first_day},           // the first day alone
      {first_day - 1, first_day - 1},   // the day before: nothing
      {first_day + 1, first_day + 2},   // two days inside
      {last_day, last_day},             // the last day
      {first_day + 2, last_day + 400},  // the rest and empty days after
      {last_day + 1, last_day + 1},     // after: nothing
      {block, block + 31},              // one block exactly
      {block - 1, block + 32},          // a block and a day at either end
      {block + 1, block + 30},          // a block's days but its ends
      {block + 31, block + 32},         // across the end of a block
      {block - 3, block + 63},          // two blocks and the days before them
  };
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE("days " + std::to_string(from) + " to " + std::to_string(to));
    const Summary kept = reader->summarize(from, to);
    const Summary scan = scanned_figures(*reader, from, to);
    EXPECT_EQ(kept.registrations, scan.registrations);
    EXPECT_EQ(kept.newsletter, scan.newsletter);
    EXPECT_EQ(kept.updates, scan.updates);
    EXPECT_EQ(kept.resends, scan.resends);
    EXPECT_EQ(kept.per_day, scan.per_day);
    EXPECT_EQ(kept.by_country, scan.by_country);
    EXPECT_EQ(kept.by_os, scan.by_os);
    EXPECT_EQ(kept.by_sex, scan.by_sex);
    EXPECT_EQ(kept.by_age, scan.by_age);
  }
}

}  // namespace regserver::test
