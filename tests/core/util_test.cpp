/*
 * Checks the hash, time and random-string helpers of core, and the square root behind candle key
 * lifetimes, against fixed values and edge cases. Random strings are checked for length and
 * alphabet only, as their content differs from run to run. The tests share no state and can run in
 * any order.
 */
#include "core/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/sqrt.h"

namespace core {
namespace {

namespace ptime = platform::time;

TEST(HashString, FirstTwentyThreeHexOfSha256) {
  EXPECT_EQ(HashString("abc"), "ba7816bf8f01cfea414140d");
  EXPECT_EQ(HashString(""), "e3b0c44298fc1c149afbf4c");
  // Binary-safe: the bytes after a NUL count.
  EXPECT_NE(HashString(std::string("a\0b", 3)), HashString("a"));
}

TEST(Int64ToTime, MillisecondsInShanghai) {
  struct Case {
    std::int64_t ms;
    const char* rfc3339;
  };
  // -1 lies one millisecond before the epoch, so the fraction has to borrow from the second:
  // 07:59:59.999.
  const Case cases[] = {{0, "1970-01-01T08:00:00+08:00"},
                        {1'700'000'000'123, "2023-11-15T06:13:20.123+08:00"},
                        {-1, "1970-01-01T07:59:59.999+08:00"}};
  for (const Case& c : cases) {
    auto [t, err] = Int64ToTime(c.ms);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ptime::FormatRfc3339Nano(t), c.rfc3339);
    EXPECT_EQ(t.UnixMillis(), c.ms);
  }
}

TEST(GetRandomString, LettersOfTheRequestedLength) {
  const std::string s = GetRandomString(12);
  ASSERT_EQ(s.size(), 12u);
  for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << s;
  EXPECT_EQ(GetRandomString(0), "");
  EXPECT_EQ(GetRandomString(-3), "");
}

// floor(100 * sqrt(minutes)), the lifetime of candle keys of periods under 5m.
TEST(Sqrt, CandleKeyExpirations) {
  struct Case {
    double minutes;
    std::int64_t expiration;
  };
  // For 3 minutes the root is about 1.732, times 100 is 173.2, and floor gives 173. Perfect
  // squares are the delicate cases: a root of 4 slightly below 2 would floor to 199.
  const Case cases[] = {{1, 100},       {3, 173},    {5, 223},          {15, 387},
                        {30, 547},      {60, 774},   {120, 1095},       {240, 1549},
                        {360, 1897},    {720, 2683}, {1440, 3794},      {10080, 10039},
                        {43200, 20784}, {4, 200},    {52034400, 721348}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(std::floor(100 * utils::Sqrt(c.minutes))), c.expiration)
        << c.minutes;
  }
}

TEST(Sqrt, TerminatesOnEveryInput) {
  EXPECT_TRUE(std::isnan(utils::Sqrt(-1)));
  EXPECT_TRUE(std::isnan(utils::Sqrt(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(utils::Sqrt(0), 0);
  EXPECT_EQ(utils::Sqrt(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  // Small inputs stop at the tolerance on z*z; large ones, where a double
  // cannot resolve it (and z*z overflows at first), at full precision.
  for (double x : {0.25, 2.0, 1e12}) {
    // The allowed error is 1e-6 up to x = 1e6 and then grows with x, so 1e12 may be off by 1.
    EXPECT_LE(std::fabs(utils::Sqrt(x) * utils::Sqrt(x) - x), 1e-6 * std::max(1.0, x / 1e6)) << x;
  }
  for (double x : {1e20, 1e300, std::numeric_limits<double>::max()}) {
    EXPECT_NEAR(utils::Sqrt(x) / std::sqrt(x), 1.0, 1e-12) << x;
  }
}

}  // namespace
}  // namespace core
