#pragma once
// The maker's figures counted the slow way, for tests to hold the stores'
// kept figures to: every stored registration read and added up.

#include <cstdint>
#include <string>

#include "server/store/reader.h"
#include "server/tests/support/backend.h"

namespace regserver::test {

// The Summary of the registrations first seen in [from_day, to_day] (Unix
// days), from a pass over every stored registration; resends_per_day is
// left empty (the figures' table does not keep it).
Summary scanned_figures(StoreReader& reader, int64_t from_day, int64_t to_day);

// The kept figures of `db` equal a full scan's (a test failure names
// `when` and the range otherwise), for ranges around [first_day, last_day]
// that cut the stored days at every edge, of days and of blocks.
void expect_figures_exact(const Backend& db, int64_t first_day, int64_t last_day,
                          const std::string& when);

}  // namespace regserver::test
