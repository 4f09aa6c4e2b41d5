/*
 * Runs the integer and floating-point text parsers over tables of inputs and checks both the value
 * and the error of each result. A failed parse must still give a defined value: 0 for malformed
 * text, the nearest limit for a number out of range.
 */
#include "platform/parse_number.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ParseInt64, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    // Compared on failure too: "9223372036854775808" is one past the maximum and must give kMax
    // with an error, while "3x" gives 0, not the 3 already read.
    std::int64_t value;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"+3", 3, true},
      {"-42", -42, true},
      {"01700000000000", 1700000000000, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},
      {"99999999999999999999", kMax, false},
      {"-99999999999999999999", kMin, false},
      {"3x", 0, false},
      {"", 0, false},
      {"+", 0, false},
      {" 1", 0, false},
      {"1.0", 0, false},
  };
  for (const auto& c : cases) {
    auto [value, err] = ParseInt64(c.text);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(err.ok(), c.ok) << c.text;
  }
}

TEST(ParseFloat64, Table) {
  const struct {
    const char* text;
    double value;
    bool ok;
  } cases[] = {
      {"1.5", 1.5, true},           {"+2", 2, true},   {"-0.25", -0.25, true},
      {"1e3", 1000, true},          {"abc", 0, false}, {"", 0, false},
      {"1.5x", 0, false},           {"+-1", 0, false}, {"1e999", HUGE_VAL, false},
      {"-1e999", -HUGE_VAL, false},
  };
  for (const auto& c : cases) {
    auto [value, err] = ParseFloat64(c.text);
    // Exact comparison works because 1.5, 2, -0.25 and 1000 have exact binary forms.
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(err.ok(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace platform
