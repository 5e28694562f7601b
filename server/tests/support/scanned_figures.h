#pragma once
// The maker's figures counted the slow way, for tests to hold the stores'
// kept figures to: every stored registration read and added up.

#include <cstdint>

#include "server/store/reader.h"

namespace regserver::test {

// The Summary of the registrations first seen in [from_day, to_day] (Unix
// days), from a pass over every stored registration; resends_per_day is
// left empty (the figures' table does not keep it).
Summary scanned_figures(StoreReader& reader, int64_t from_day, int64_t to_day);

}  // namespace regserver::test
