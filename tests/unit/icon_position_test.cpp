#include "ui/icon_position.h"

#include <gtest/gtest.h>

TEST(MinimisedIconOrigin, CentresWithTruncatingArithmetic) {
  struct Case {
    int client_w, client_h, icon_w, icon_h, x, y;
  } cases[] = {
      {36, 36, 32, 32, 2, 2},     // (36 - 32 + 1) / 2 = 2
      {28, 36, 32, 32, -1, 2},    // -3 / 2 truncates to -1, not -2
      {37, 38, 32, 32, 3, 3},     // odd and even differences
      {32, 32, 32, 32, 0, 0},
      {0, 0, 32, 32, -15, -15},   // -31 / 2
      {160, 120, 16, 16, 72, 52},
  };
  for (const Case& c : cases) {
    const IconOrigin o =
        MinimisedIconOrigin(c.client_w, c.client_h, c.icon_w, c.icon_h);
    EXPECT_EQ(o.x, c.x) << c.client_w << "x" << c.client_h;
    EXPECT_EQ(o.y, c.y) << c.client_w << "x" << c.client_h;
  }
}
