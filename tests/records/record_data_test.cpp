/*
 * Checks how the readers of a record's data array behave when the array is unset, empty, too short
 * or holds values of different kinds. The start is read by several functions, and the close by
 * amount readers that differ in what they accept as a number. Each table row builds its own array
 * and passes it to the readers side by side, so the rows share no state.
 */
#include "records/record_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core {
namespace {

using platform::json::Value;
namespace rd = record_data;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A candle array whose close is `close`; the other positions are texts.
std::vector<Value> WithClose(Value close) {
  // The close sits at index 4, which rd::kClose must select for the amount tests to read it.
  return {Value("1700000000000"), Value("1"),  Value("2"), Value("0.5"),
          std::move(close),       Value("10"), Value("15")};
}

// Equal, or both NaN.
bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(RecordData, UnsetShortAndEmptyArraysHoldNothing) {
  const RecordData unset;
  // An unset record and one holding an empty array must look the same to the readers.
  const RecordData empty = std::vector<Value>{};
  const RecordData start_only = std::vector<Value>{Value("1700000000000")};
  for (const RecordData* data : {&unset, &empty}) {
    EXPECT_TRUE(Elements(*data).empty());
    EXPECT_EQ(At(Elements(*data), rd::kStart), nullptr);
    EXPECT_EQ(StartMs(Elements(*data)), std::nullopt);
    EXPECT_EQ(StartText(Elements(*data)), nullptr);
    EXPECT_EQ(NumericStartMs(Elements(*data)), std::nullopt);
  }
  // With the start alone, the close lies past the end: lookups give nullptr, the finite reading
  // says kMissing, AmountOrZero gives 0 and ParseAmount returns an error.
  const DataSpan one = Elements(start_only);
  EXPECT_EQ(StartMs(one), 1'700'000'000'000);
  EXPECT_EQ(At(one, rd::kClose), nullptr);
  EXPECT_EQ(TextAt(one, rd::kClose), nullptr);
  EXPECT_EQ(ReadFiniteAmount(one, rd::kClose).fault, AmountFault::kMissing);
  EXPECT_EQ(AmountOrZero(one, rd::kClose), 0);
  EXPECT_FALSE(ParseAmount(one, rd::kClose).second.ok());
}

// The start as each reader takes it: placing a candle reads any kind, a moving
// average from the store only numbers.
TEST(RecordData, StartOfEveryKind) {
  struct Case {
    Value start;
    // A start that is present but unreadable, such as abc, true or null, counts as 0; nullopt is
    // for an array without a start.
    std::optional<std::int64_t> ms;
    std::optional<std::int64_t> numeric_ms;
    // The number before it is cut to milliseconds: 1.7e12 + 0.9 keeps its fraction here, while
    // both millisecond readings give 1700000000000.
    std::optional<double> numeric;
    bool text;
  };
  const Case cases[] = {
      {Value("1700000000000"), 1'700'000'000'000, std::nullopt, std::nullopt, true},
      {Value("abc"), 0, std::nullopt, std::nullopt, true},
      {Value(1.7e12 + 0.9), 1'700'000'000'000, 1'700'000'000'000, 1.7e12 + 0.9, false},
      // Exact beyond a float's 53 bits.
      {Value(std::int64_t{9'007'199'254'740'993}), 9'007'199'254'740'993, 9'007'199'254'740'993,
       9'007'199'254'740'992.0, false},
      {Value(60000), 60000, 60000, 60000.0, false},
      {Value(true), 0, std::nullopt, std::nullopt, false},
      {Value(), 0, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::vector<Value> data{c.start};
    SCOPED_TRACE(static_cast<int>(c.start.kind()));
    EXPECT_EQ(StartMs(data), c.ms);
    EXPECT_EQ(NumericStartMs(data), c.numeric_ms);
    EXPECT_EQ(NumericStart(data), c.numeric);
    EXPECT_EQ(StartText(data) != nullptr, c.text);
  }
}

// The three amount rules side by side on the close: the finite reading refuses
// what the parse lets through, and AmountOrZero takes numbers too.
TEST(RecordData, AmountRules) {
  struct Case {
    const char* name;
    Value close;
    AmountFault fault;
    // Checked on failure too: 1e400 reports an error yet still gives infinity, where abc gives 0
    // with its error.
    double parsed;  // NaN: expect NaN
    bool parse_ok;
    double or_zero;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"text", Value("1.5"), AmountFault::kNone, 1.5, true, 1.5},
      {"negative", Value("-2"), AmountFault::kNone, -2, true, -2},
      {"unparsable", Value("abc"), AmountFault::kNotFinite, 0, false, 0},
      {"empty text", Value(""), AmountFault::kNotFinite, 0, false, 0},
      {"NaN", Value("NaN"), AmountFault::kNotFinite, nan, true, nan},
      {"Infinity", Value("Infinity"), AmountFault::kNotFinite, kInf, true, kInf},
      {"overflow", Value("1e400"), AmountFault::kNotFinite, kInf, false, kInf},
      {"float", Value(1.5), AmountFault::kNotText, 0, false, 1.5},
      {"integer", Value(std::int64_t{7}), AmountFault::kNotText, 0, false, 7},
      {"null", Value(), AmountFault::kNotText, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Value> data = WithClose(c.close);
    const FiniteReading reading = ReadFiniteAmount(data, rd::kClose);
    EXPECT_EQ(reading.fault, c.fault);
    EXPECT_EQ(FiniteAmount(data, rd::kClose).has_value(), c.fault == AmountFault::kNone);
    // The value is compared only without a fault, since c.parsed holds what ParseAmount gives and
    // may be infinity for a reading that was refused.
    if (c.fault == AmountFault::kNone) {
      EXPECT_EQ(reading.value, c.parsed);
    }
    auto [parsed, err] = ParseAmount(data, rd::kClose);
    EXPECT_EQ(err.ok(), c.parse_ok);
    EXPECT_TRUE(SameNumber(parsed, c.parsed)) << parsed;
    const double or_zero = AmountOrZero(data, rd::kClose);
    EXPECT_TRUE(SameNumber(or_zero, c.or_zero)) << or_zero;
  }
}

}  // namespace
}  // namespace core
