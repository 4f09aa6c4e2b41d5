#include "utils/sqrt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace utils {
namespace {

// floor(100 * sqrt(minutes)), the lifetime of candle keys of periods under 5m.
TEST(Sqrt, CandleKeyExpirations) {
  struct Case {
    double minutes;
    std::int64_t expiration;
  };
  const Case cases[] = {{1, 100},       {3, 173},    {5, 223},          {15, 387},
                        {30, 547},      {60, 774},   {120, 1095},       {240, 1549},
                        {360, 1897},    {720, 2683}, {1440, 3794},      {10080, 10039},
                        {43200, 20784}, {4, 200},    {52034400, 721348}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(std::floor(100 * Sqrt(c.minutes))), c.expiration)
        << c.minutes;
  }
}

TEST(Sqrt, TerminatesOnEveryInput) {
  EXPECT_TRUE(std::isnan(Sqrt(-1)));
  EXPECT_TRUE(std::isnan(Sqrt(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(Sqrt(0), 0);
  EXPECT_EQ(Sqrt(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  // Small inputs stop at the tolerance on z*z; large ones, where a double
  // cannot resolve it (and z*z overflows at first), at full precision.
  for (double x : {0.25, 2.0, 1e12}) {
    EXPECT_LE(std::fabs(Sqrt(x) * Sqrt(x) - x), 1e-6 * std::max(1.0, x / 1e6)) << x;
  }
  for (double x : {1e20, 1e300, std::numeric_limits<double>::max()}) {
    EXPECT_NEAR(Sqrt(x) / std::sqrt(x), 1.0, 1e-12) << x;
  }
}

}  // namespace
}  // namespace utils
