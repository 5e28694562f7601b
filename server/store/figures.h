#pragma once
// The maker's figures kept as registrations come and go, the same for both
// stores: table `figures` holds what the registrations first seen in a span
// of days add up to, changed in the transaction that changes them. The
// figures of a range then cost what its days do, not its registrations.
//
// A row is (span, facet, day, value), its key in that order, so that the
// days of one facet in a range are one range of the key whatever else a
// day holds: the `span` days from `day` on. Facet
// 0 is a day's whole (span 1, value empty): its registrations, how many of
// them want the newsletter and update notices, and their resends. Each
// other facet counts the registrations with one value of a field
// (kFigureFacets), its registrations alone, twice: for each day (span 1)
// and for each block of kBlockDays days (span kBlockDays, from a day that
// is a multiple of it), so that a long range adds up its whole blocks and
// the days at its ends.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/core/registration.h"
#include "server/store/query.h"
#include "server/store/row.h"
#include "server/store/store.h"

namespace regserver {

// The facet of a day's whole.
constexpr int kWholeDay = 0;
// The days of a block.
constexpr int64_t kBlockDays = 32;

// A field the figures count by value.
struct FigureFacet {
  int number;                                                     // the rows' `facet`
  const char* column;                                             // the registrations' column
  std::string Registration::*value;                               // the field
  std::vector<std::pair<std::string, int64_t>> Summary::*groups;  // its figure in a Summary
};

// Country, OS tag, sex, and the age as typed (the console bands ages when
// it draws them).
inline constexpr std::array<FigureFacet, 4> kFigureFacets = {{
    {1, "country", &Registration::country, &Summary::by_country},
    {2, "os", &Registration::os, &Summary::by_os},
    {3, "sex", &Registration::sex, &Summary::by_sex},
    {4, "age", &Registration::age, &Summary::by_age},
}};

// A row of the figures table; ordered as its primary key is (span,
// facet, day, value).
struct FigureKey {
  int64_t span = 1;  // 1 or kBlockDays
  int64_t day = 0;   // the first Unix day of the span
  int facet = kWholeDay;
  std::string value;  // bytes as stored; empty for the whole day
  bool operator<(const FigureKey& o) const;
};

// What a row holds, or what a change adds to it.
struct FigureCounts {
  int64_t registrations = 0, newsletter = 0, updates = 0, resends = 0;
};

// What the figures take of a stored registration.
struct FiguredRegistration {
  Registration reg;  // ml, update and the facets' fields; the rest left empty
  int64_t first_seen = 0, resends = 0;
};

// "first_seen, resends, ml, updates, country, os, sex, age": the columns
// read_figured() reads, in order.
std::string figured_columns();
// The registration in `row` from column `first` on (figured_columns()).
FiguredRegistration read_figured(const ColumnReader& row, int first);

// What one transaction changes in the figures, added up in memory: one row
// per key however many registrations change it, in key order (the order in
// which every writer updates them, after the registrations' own rows).
class FigureChanges {
 public:
  // A registration stored, first seen at `first_seen` (Unix time), with
  // `resends` sightings past its first.
  void stored(const Registration& reg, int64_t first_seen, int64_t resends);
  // `n` resends counted to a registration first seen at `first_seen`.
  void resent(int64_t first_seen, int64_t n);
  // A registration deleted (erased or expired), as it was stored.
  void removed(const FiguredRegistration& r);

  bool empty() const { return rows_.empty(); }
  const std::map<FigureKey, FigureCounts>& rows() const { return rows_; }

 private:
  void add(const Registration& reg, int64_t first_seen, int64_t sign, int64_t resends);
  std::map<FigureKey, FigureCounts> rows_;
};

// SELECT facet, day, value, registrations, newsletter, updates, resends:
// the whole of each day of [from_day, to_day] that has registrations, and
// each facet's values added up over those days (their day 0), from the
// whole blocks inside the range and the days outside them.
Sql figures_query(const Dialect& d, int64_t from_day, int64_t to_day);

// Statements that make the figures table anew from the stored
// registrations (every row deleted first): for a store whose rows were
// changed around the figures, as a restore's replay of erasures does. One
// pass over the registrations a facet; run it where no writer changes them.
std::string figures_rebuild_sql(const Dialect& d);

// Adds a row of figures_query() to `sum`; finish_summary() then puts the
// days and groups in Summary's order.
void add_figures_row(Summary& sum, const ColumnReader& row);
void finish_summary(Summary& sum);

}  // namespace regserver
