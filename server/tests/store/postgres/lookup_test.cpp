// A row's xmin made a 64-bit transaction number against the snapshot's next
// one, across the 32-bit wrap-around: a stamp that came out too small would
// vouch for a commit not yet durable.

#include <gtest/gtest.h>

#include <optional>

#include "server/store/postgres/lookup.h"

namespace regserver {
namespace {

constexpr uint64_t kWrap = uint64_t(1) << 32;

TEST(FullTransactionNumber, IsTheLatestNumberBelowTheNextWithTheseLowBits) {
  struct Case {
    uint64_t next;
    uint32_t xid;
    std::optional<uint64_t> full;
  };
  const Case cases[] = {
      {100, 99, 99},
      {100, 3, 3},
      {kWrap + 5, 4, kWrap + 4},                        // this epoch
      {kWrap + 5, 0xFFFFFFF6u, kWrap - 10},             // the last epoch
      {5 * kWrap + 1, 0xFFFFFFFFu, 5 * kWrap - 1},      // just before the wrap
      {5 * kWrap + 1, 7, 4 * kWrap + 7},                // a full round back
      {100, 2, 0},                                      // frozen: older than any
      {kWrap + 5, 1, 0},                                // bootstrap
      {100, 100, std::nullopt},                         // the next itself: not yet
      {100, 200, std::nullopt},                         // would be before the first
  };
  for (const Case& c : cases) {
    const std::optional<uint64_t> got = full_transaction_number(c.next, c.xid);
    EXPECT_EQ(got, c.full) << "next " << c.next << ", xid " << c.xid << ": got "
                           << (got ? std::to_string(*got) : "none");
  }
}

}  // namespace
}  // namespace regserver
