#include "server/tests/support/scanned_figures.h"

#include <map>
#include <string>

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

}  // namespace regserver::test
