/*
 * Covers the arithmetic on period names such as 15m or 4H: their length in minutes, the lifetimes
 * derived from it, and the start of the period that contains a given moment. For the last,
 * PeriodToLastTime takes the segment for that name from softCandleSegmentList, parses its
 * startTime with ParseSegmentStartTime and counts whole periods from there. Cases are given as
 * offsets from a parsed start, so they do not depend on the zone of the machine.
 */
#include "records/period.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <boost/json/parse.hpp>

#include "settings/config.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace core {
namespace {

namespace ptime = platform::time;
using std::chrono::hours;
using std::chrono::minutes;

// Times are compared as 64-bit nanosecond counts, and these constants keep the offsets in the
// tables below readable.
constexpr std::int64_t kMinuteNs = 60'000'000'000;
constexpr std::int64_t kHourNs = 60 * kMinuteNs;

class PeriodTest : public ::testing::Test {
 protected:
  void Configure(const char* json) { config_.Config = boost::json::parse(json); }
  ptime::ZonedTime Start(const char* text) {
    auto [t, err] = ParseSegmentStartTime(text);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(err.ok()) << err.message();
    return t;
  }
  // Adds elapsed time and keeps the zone, so the result can be passed on like a parsed start.
  static ptime::ZonedTime Plus(const ptime::ZonedTime& t, std::int64_t nanos) {
    return ptime::ZonedTime(t.UnixNanos() + nanos, t.zone());
  }

  MyConfig config_;
};

TEST_F(PeriodTest, MinutesOfPeriodNames) {
  struct Case {
    const char* period;
    std::int64_t minutes;
  };
  // Months count as 30 days and years as 365: 15M is 15 * 30 * 1440 = 648000 and 1Y is 365 * 1440
  // = 525600. The suffix utc does not change the length. Case matters, since 15m is 15 minutes.
  const Case cases[] = {
      {"1m", 1},         {"15m", 15},     {"12H", 720},   {"1D", 1440},
      {"1W", 10080},     {"15M", 648000}, {"1Y", 525600}, {"1Dutc", 1440},
      {"3Mutc", 129600}, {"xm", 0},  // an unreadable count is 0, not an error
      {"中m", 0},                    // characters, not bytes: count 中, unit m
      {"1中m", 0},                   // three characters: count "1中"
  };
  for (const Case& c : cases) {
    auto [m, err] = PeriodToMinutes(c.period);
    // An unreadable count passes here without an error, so callers that divide or step by the
    // result must check for 0 themselves.
    EXPECT_TRUE(err.ok()) << c.period << ": " << err.message();
    EXPECT_EQ(m, c.minutes) << c.period;
  }
}

TEST_F(PeriodTest, NamesThatDoNotConvert) {
  struct Case {
    const char* period;
    const char* error;
    const char* warning;  // nullptr: none expected
  };
  // The warning and the error differ: for "1s" the log has one more character in front of the
  // name, s1s, while the error repeats the name alone. For "m" the two are the same.
  const Case cases[] = {
      {"100m", "notmatch:100m", "notmatch:0100m"},
      {"1s", "notmatch:1s", "notmatch:s1s"},
      {"1h", "notmatch:1h", "notmatch:h1h"},
      {"1d", "notmatch:1d", "notmatch:d1d"},
      {"1µ", "notmatch:1µ", "notmatch:µ1µ"},  // a unit of two bytes
      {"m", "notmatch:m", "notmatch:m"},      // no count and unit pair
      {"", "core::PeriodToMinutes period is block", nullptr},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    auto [m, err] = PeriodToMinutes(c.period);
    EXPECT_EQ(m, 0) << c.period;
    EXPECT_EQ(err.message(), c.error) << c.period;
    if (c.warning != nullptr) {
      // The closing quote and newline are part of the search, so extra text after the name would
      // fail the test.
      EXPECT_NE(log.Text().find(std::string("level=warning msg=\"") + c.warning + "\"\n"),
                std::string::npos)
          << log.Text();
    }
  }
}

TEST_F(PeriodTest, ExpirationIsFortyNinePeriods) {
  struct Case {
    const char* period;
    minutes expiration;
  };
  // 49 * 15 = 735 minutes for 15m, and 49 weeks are 343 days for 1W.
  const Case cases[] = {{"1m", minutes(49)}, {"15m", minutes(735)},  {"1H", hours(49)},
                        {"4H", hours(196)},  {"1D", hours(49 * 24)}, {"1W", hours(343 * 24)}};
  for (const Case& c : cases) {
    auto [exp, err] = GetExpiration(c.period);
    EXPECT_TRUE(err.ok()) << c.period;
    EXPECT_EQ(exp, c.expiration) << c.period;
  }

  test_support::LogCapture log;
  // An empty name is caught with a message of its own, not the one PeriodToMinutes gives; the "1s"
  // case below shows that its other errors are passed on.
  auto [empty, empty_err] = GetExpiration("");
  EXPECT_EQ(empty, minutes(0));
  EXPECT_EQ(empty_err.message(), "period没有设置");
  EXPECT_NE(log.Text().find("level=warning msg=\"period没有设置\""), std::string::npos)
      << log.Text();

  auto [bad, bad_err] = GetExpiration("1s");
  EXPECT_EQ(bad, minutes(0));
  EXPECT_EQ(bad_err.message(), "notmatch:1s");
}

// The square-root lifetime for short periods; from 5m on the 49 periods that
// RSI 24 and range reads look back over.
TEST(CandleKeyExpiration, LongerOfRootAndFortyNinePeriods) {
  // The root is 100 * sqrt(minutes), cut to whole minutes: 3 gives 173. At 4 the root still wins
  // with 200 against 4 * 49 = 196; at 5 it is 223 against 245, so the 49 periods take over. Zero
  // and negative lengths give no lifetime.
  const std::pair<std::int64_t, minutes> cases[] = {
      {1, minutes(100)},  {3, minutes(173)}, {4, minutes(200)}, {5, minutes(245)},
      {15, minutes(735)}, {60, hours(49)},   {240, hours(196)}, {1440, hours(49 * 24)},
      {0, minutes(0)},    {-5, minutes(0)},
  };
  for (const auto& [period_minutes, want] : cases) {
    EXPECT_EQ(CandleKeyExpiration(period_minutes), want) << period_minutes;
  }
}

TEST_F(PeriodTest, SegmentStartTimeForm) {
  // The wall-clock reading is the local one whatever the zone, so its text
  // (before the offset) is fixed.
  struct Valid {
    const char* text;
    const char* rfc3339_prefix;
  };
  // There is no seconds field: the three digits after the dot are milliseconds, so 7:05.250 is a
  // quarter of a second past 07:05. The hour may have one digit.
  const Valid valid[] = {{"2024-01-01 00:00.000", "2024-01-01T00:00:00"},
                         {"2024-01-01 7:05.250", "2024-01-01T07:05:00.25"},
                         {"2023-12-31 23:59.999", "2023-12-31T23:59:00.999"}};
  for (const Valid& c : valid) {
    auto [t, err] = ParseSegmentStartTime(c.text);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.message();
    EXPECT_TRUE(ptime::FormatRfc3339Nano(t).starts_with(c.rfc3339_prefix))
        << c.text << " -> " << ptime::FormatRfc3339Nano(t);
    EXPECT_EQ(t.zone(), ptime::Local());
  }
  // Besides wrong shapes and impossible dates, the list has two well-formed dates, in the years 1
  // and 9999, that lie outside what a 64-bit nanosecond count can hold, roughly 1677 to 2262.
  for (const char* text : {"", "2024-01-01 00:00", "2024-01-01 00:00:00.000", "2024-1-01 00:00.000",
                           "2024-01-01T00:00.000", "2024-02-30 00:00.000", "2024-01-01 24:00.000",
                           "2024-01-01 00:60.000", "2024-01-01 00:00.0000", "0001-01-01 00:00.000",
                           "9999-12-31 00:00.000"}) {
    EXPECT_FALSE(ParseSegmentStartTime(text).second.ok()) << text;
  }
}

TEST_F(PeriodTest, LastTimeIsTheStartOfTheContainingPeriod) {
  // Enabled is not consulted.
  Configure(R"({"softCandleSegmentList": [
      {"seg": "4H", "startTime": "2024-01-01 00:00.000", "enabled": false}]})");
  const ptime::ZonedTime s = Start("2024-01-01 00:00.000");
  struct Case {
    const char* name;
    std::int64_t from_offset_ns;  // from = start + this
    std::int64_t want_offset_ns;  // result = start + this; INT64_MIN: the Unix epoch
  };
  // With 4-hour periods, 29 h 30 min 45 s lies in the eighth, which starts at 7 * 4 = 28 h. A
  // boundary belongs to the period it opens, so one nanosecond earlier falls back to 24 h.
  const Case cases[] = {
      {"inside a period", 29 * kHourNs + 30 * kMinuteNs + 45'000'000'000, 28 * kHourNs},
      {"on a boundary", 28 * kHourNs, 28 * kHourNs},
      {"a nanosecond before one", 28 * kHourNs - 1, 24 * kHourNs},
      {"at the start", 0, 0},
      {"before the start", -kMinuteNs, INT64_MIN},
      {"years later", 1000 * 24 * kHourNs + 3 * kHourNs, 1000 * 24 * kHourNs},
  };
  for (const Case& c : cases) {
    auto [t, err] = PeriodToLastTime(config_, "4H", Plus(s, c.from_offset_ns));
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    // INT64_MIN is a marker and must not be added to the start, as the sum could overflow; it
    // stands for an expected result of 0.
    const std::int64_t want = c.want_offset_ns == INT64_MIN ? 0 : s.UnixNanos() + c.want_offset_ns;
    EXPECT_EQ(t.UnixNanos(), want) << c.name;
    EXPECT_EQ(t.zone(), ptime::Local()) << c.name;
  }
}

TEST_F(PeriodTest, LastTimeSegmentChoice) {
  // The last entry is not an object, which must not keep the others from being found.
  Configure(R"({"softCandleSegmentList": [
      {"seg": "4H", "startTime": "2024-01-01 00:00.000"},
      {"seg": "15m", "startTime": "2024-01-01 00:00.000"},
      {"seg": "4H", "startTime": "2024-01-01 01:00.000", "enabled": "yes"},
      {"seg": "xm", "startTime": "2024-01-01 00:00.000"},
      {"seg": "1H", "startTime": "2024-01-01 00:00"},
      "not a segment"]})");
  const ptime::ZonedTime s = Start("2024-01-01 00:00.000");
  const ptime::ZonedTime from = Plus(s, 29 * kHourNs + 30 * kMinuteNs);

  // The later 4H segment wins, though its "enabled" has the wrong type.
  auto [t, err] = PeriodToLastTime(config_, "4H", from);
  EXPECT_TRUE(err.ok()) << err.message();
  // Counted from 01:00, `from` is 28 h 30 min on, which holds seven periods or 28 h; adding the
  // hour back gives 29 h. The first 4H segment would have given 28 h.
  EXPECT_EQ(t.UnixNanos(), s.UnixNanos() + 29 * kHourNs);

  // No segment, a period of zero length, a start that does not parse: `from`
  // comes back unchanged with an error, and nothing loops.
  for (const char* period : {"1D", "xm", "1H"}) {
    // 1D is not listed, xm has a count that reads as 0, and the start for 1H lacks its
    // milliseconds.
    auto [same, fail] = PeriodToLastTime(config_, period, from);
    EXPECT_FALSE(fail.ok()) << period;
    EXPECT_EQ(same.UnixNanos(), from.UnixNanos()) << period;
  }

  // A single object where the list belongs is an error, even though its "seg" matches.
  Configure(R"({"softCandleSegmentList": {"seg": "4H"}})");
  EXPECT_FALSE(PeriodToLastTime(config_, "4H", from).second.ok());
}

}  // namespace
}  // namespace core
