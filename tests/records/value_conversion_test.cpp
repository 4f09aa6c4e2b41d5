/*
 * Checks how JSON values of different kinds turn into text, integers and floats. One table feeds
 * each value to the ToString of both layers and to the numeric conversions, and a second test
 * covers floats at and past the edges of the integer range.
 */
#include "records/value_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/value.h"
#include "records/util.h"

namespace modules {
namespace {

using platform::json::Value;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both layers' conversions side by side; they differ only in how ToString
// writes floats and the platform default integer.
TEST(ValueConversions, EveryKindInBothLayers) {
  struct Case {
    Value value;
    // Floats print with six decimals here and one in modules_text; std::int64_t values print in
    // hexadecimal in both, so -255 becomes -ff.
    const char* core_text;
    const char* modules_text;
    std::int64_t integer;
    double number;
  };
  // Text must be a number in full, so 12abc converts to 0 and not 12. Integer text past the range
  // stops at kMax or kMin, while 1e400 gives 0 as an integer and infinity as a float.
  const Case cases[] = {
      {Value("42"), "42", "42", 42, 42},
      {Value("12abc"), "12abc", "12abc", 0, 0},
      {Value("99999999999999999999"), "99999999999999999999", "99999999999999999999", kMax, 1e20},
      {Value("-99999999999999999999"), "-99999999999999999999", "-99999999999999999999", kMin,
       -1e20},
      {Value("1e400"), "1e400", "1e400", 0, kInf},
      {Value(""), "", "", 0, 0},
      {Value(1.5), "1.500000", "1.5", 1, 1.5},
      {Value(3.14159), "3.141590", "3.1", 3, 3.14159},
      {Value(1.9), "1.900000", "1.9", 1, 1.9},
      {Value(-1.9), "-1.900000", "-1.9", -1, -1.9},
      {Value(1e30), "1000000000000000019884624838656.000000", "1000000000000000019884624838656.0",
       kMax, 1e30},
      {Value(std::int64_t{1'700'000'000'000}), "18bcfe56800", "18bcfe56800", 1'700'000'000'000,
       1.7e12},
      {Value(std::int64_t{-255}), "-ff", "-ff", -255, -255},
      {Value(255), "", "255", 255, 255},
      {Value(true), "", "", 0, 0},
      {Value(), "", "", 0, 0},
      {Value(platform::json::Array{Value("1")}), "", "", 0, 0},
  };
  for (const Case& c : cases) {
    // The kind is part of the label because several rows give the same empty text.
    const std::string label = core::ToString(c.value) + "/" + std::to_string(int(c.value.kind()));
    EXPECT_EQ(core::ToString(c.value), c.core_text) << label;
    EXPECT_EQ(ToString(c.value), c.modules_text) << label;
    EXPECT_EQ(ToInt64(c.value), c.integer) << label;
    EXPECT_EQ(ToFloat64(c.value), c.number) << label;
  }
}

TEST(ValueConversions, FloatsBeyondIntegerRangeSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ToInt64(Value(nan)), 0);
  EXPECT_EQ(ToInt64(Value(-kInf)), kMin);
  // 2^63 is one past the largest std::int64_t, so a plain cast would be undefined; the result must
  // stop at kMax.
  EXPECT_EQ(ToInt64(Value(9223372036854775807.0)), kMax);  // rounds to 2^63
  // -2^63 is exactly kMin, so this value is still in range.
  EXPECT_EQ(ToInt64(Value(-9223372036854775808.0)), kMin);
  EXPECT_TRUE(std::isnan(ToFloat64(Value("nan"))));
}

}  // namespace
}  // namespace modules
