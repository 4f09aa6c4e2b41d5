#include "indicators/close_average.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace modules {
namespace {

// Every finite close is summed, only positive ones divide, and a window short
// of `count` positive closes, or without any, has no average.
TEST(CloseAverageTest, AveragesPositiveClosesOrTellsTheShortfall) {
  struct Case {
    const char* name;
    std::int64_t count;
    std::vector<std::optional<double>> closes;
    std::optional<double> shortfall;
    double average;  // without a shortfall
  };
  const Case cases[] = {
      {"seven closes", 7, {1, 2, 3, 4, 5, 6, 7}, std::nullopt, 4},
      {"a candle without a close", 3, {1, std::nullopt, 2}, 1, 0},
      {"a zero close is no price", 3, {3, 0, 3}, 1, 0},
      {"nothing read", 7, {}, 7, 0},
      {"no positive close, nothing asked", 0, {0, 0}, 0, 0},
      // A negative close counts in the sum, not the divisor: 5 + 5 + 5 - 3 over 3.
      {"a negative close", 3, {5, 5, 5, -3}, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseAverage average(c.count);
    for (const std::optional<double>& close : c.closes) average.Update(close);
    EXPECT_LE(average.Counted(), static_cast<double>(c.closes.size()));
    EXPECT_EQ(average.Shortfall(), c.shortfall);
    if (!c.shortfall) {
      EXPECT_DOUBLE_EQ(average.Average(), c.average);
    }
  }
}

}  // namespace
}  // namespace modules
