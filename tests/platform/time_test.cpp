#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "support/scoped_env.h"

namespace platform::time {
namespace {

Zone MustLocate(const char* name) {
  Error err;
  Zone zone = LocateZone(name, &err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(zone, nullptr) << name;
  return zone;
}

Zone SystemZone() { return ZoneFromTzValue(nullptr); }

TEST(TimeFormat, Rfc3339AcrossZonesAndSigns) {
  struct Case {
    std::int64_t nanos;
    const char* zone;  // nullptr: UTC
    const char* want;
  };
  const Case cases[] = {
      {1'700'000'000'000'000'000, "Asia/Shanghai", "2023-11-15T06:13:20+08:00"},
      {0, "Asia/Shanghai", "1970-01-01T08:00:00+08:00"},
      {1'700'000'000'500'000'000, "Asia/Shanghai", "2023-11-15T06:13:20.5+08:00"},
      {1'700'000'000'123'456'789, "America/New_York", "2023-11-14T17:13:20.123456789-05:00"},
      {1'700'000'000'000'000'000, "Europe/London", "2023-11-14T22:13:20Z"},
      {1'690'000'000'000'000'000, "Europe/London", "2023-07-22T05:26:40+01:00"},
      {1'700'000'000'000'000'000, "Asia/Kolkata", "2023-11-15T03:43:20+05:30"},
      {-1'000'000, nullptr, "1969-12-31T23:59:59.999Z"},
      {-1, nullptr, "1969-12-31T23:59:59.999999999Z"},
      {-86'400'000'000'001, "Asia/Shanghai", "1969-12-31T07:59:59.999999999+08:00"},
      {0, nullptr, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Zone zone = c.zone ? MustLocate(c.zone) : Utc();
    EXPECT_EQ(FormatRfc3339Nano(ZonedTime(c.nanos, zone)), c.want) << c.nanos << " " << c.zone;
  }
}

TEST(TimeFormat, FromUnixMillisAndFloorDivision) {
  Zone shanghai = MustLocate("Asia/Shanghai");
  ZonedTime t = FromUnixMillis(1'700'000'000'000, shanghai);
  EXPECT_EQ(FormatRfc3339Nano(t), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(t.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(t.Abbreviation(), "CST");
  EXPECT_EQ(FromUnixMillis(-1, shanghai).UnixNanos(), -1'000'000);
  EXPECT_EQ(ZonedTime(-1, shanghai).UnixMillis(), -1);
  EXPECT_EQ(ZonedTime(-1'000'001, shanghai).UnixMillis(), -2);
  EXPECT_EQ(ZonedTime(1'999'999, shanghai).UnixMillis(), 1);
  // Garbage milliseconds saturate instead of wrapping around.
  EXPECT_EQ(FormatRfc3339Nano(FromUnixMillis(std::numeric_limits<std::int64_t>::max(), Utc())),
            "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FromUnixMillis(std::numeric_limits<std::int64_t>::min(), Utc()).UnixNanos(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(TimeFormat, SecondsFormDropsFraction) {
  Zone shanghai = MustLocate("Asia/Shanghai");
  EXPECT_EQ(FormatRfc3339Seconds(ZonedTime(1'700'000'000'987'000'000, shanghai)),
            "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(FormatRfc3339Seconds(ZonedTime(-1, Utc())), "1969-12-31T23:59:59Z");
}

TEST(TimeFormat, LogForm) {
  Zone shanghai = MustLocate("Asia/Shanghai");
  EXPECT_EQ(FormatForLog(ZonedTime(1'700'000'000'000'000'000, shanghai)),
            "2023-11-15 06:13:20 +0800 CST");
  EXPECT_EQ(FormatForLog(ZonedTime(1'700'000'000'500'000'000, shanghai)),
            "2023-11-15 06:13:20.5 +0800 CST");
  EXPECT_EQ(FormatForLog(ZonedTime(1'700'000'000'000'000'000, MustLocate("America/New_York"))),
            "2023-11-14 17:13:20 -0500 EST");
  EXPECT_EQ(FormatForLog(ZonedTime::FixedOffset(0, 5 * 3600 + 1800)),
            "1970-01-01 05:30:00 +0530 +0530");
  EXPECT_EQ(FormatForLog(ZonedTime()), "0001-01-01 00:00:00 +0000 UTC");
}

// The text of a second is kept per zone: one second shown in more zones and
// offsets than are kept, in turns, with fractions that differ within it.
TEST(TimeFormat, SameSecondInManyZonesInTurn) {
  struct Case {
    ZonedTime t;
    const char* rfc3339;
    const char* log;
  };
  const std::int64_t s = 1'700'000'000'000'000'000;
  const Case cases[] = {
      {ZonedTime(s, MustLocate("Asia/Shanghai")), "2023-11-15T06:13:20+08:00",
       "2023-11-15 06:13:20 +0800 CST"},
      {ZonedTime(s + 5, MustLocate("Asia/Shanghai")), "2023-11-15T06:13:20.000000005+08:00",
       "2023-11-15 06:13:20.000000005 +0800 CST"},
      {ZonedTime(s, MustLocate("Asia/Tokyo")), "2023-11-15T07:13:20+09:00",
       "2023-11-15 07:13:20 +0900 JST"},
      {ZonedTime(s, Utc()), "2023-11-14T22:13:20Z", "2023-11-14 22:13:20 +0000 UTC"},
      {ZonedTime::FixedOffset(s, 3600), "2023-11-14T23:13:20+01:00",
       "2023-11-14 23:13:20 +0100 +0100"},
      {ZonedTime::FixedOffset(s, -3600), "2023-11-14T21:13:20-01:00",
       "2023-11-14 21:13:20 -0100 -0100"},
      {ZonedTime(s + 999'999'999, MustLocate("America/New_York")),
       "2023-11-14T17:13:20.999999999-05:00", "2023-11-14 17:13:20.999999999 -0500 EST"},
      {ZonedTime(s + 1'000'000'000, MustLocate("America/New_York")), "2023-11-14T17:13:21-05:00",
       "2023-11-14 17:13:21 -0500 EST"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(FormatRfc3339Nano(c.t), c.rfc3339) << round;
      EXPECT_EQ(FormatForLog(c.t), c.log) << round;
    }
  }
}

TEST(TimeFormat, FixedOffsets) {
  ZonedTime east = ZonedTime::FixedOffset(0, 5 * 3600 + 1800);
  EXPECT_EQ(east.OffsetSeconds(), 19800);
  EXPECT_EQ(east.Abbreviation(), "+0530");
  EXPECT_EQ(FormatRfc3339Nano(east), "1970-01-01T05:30:00+05:30");
  ZonedTime west = ZonedTime::FixedOffset(0, -(3 * 3600 + 1800));
  EXPECT_EQ(west.Abbreviation(), "-0330");
  EXPECT_EQ(FormatRfc3339Nano(west), "1969-12-31T20:30:00-03:30");
  ZonedTime utc = ZonedTime::FixedOffset(0, 0);
  EXPECT_EQ(utc.Abbreviation(), "UTC");
  // The epoch in UTC is an instant like any other, not the never-set value.
  EXPECT_FALSE(utc.IsZero());
  EXPECT_EQ(FormatRfc3339Nano(utc), "1970-01-01T00:00:00Z");
}

TEST(TimeZeroValue, FormatsAndParsesBack) {
  EXPECT_EQ(FormatRfc3339Nano(ZonedTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339Seconds(ZonedTime()), "0001-01-01T00:00:00Z");
  Error err;
  ZonedTime parsed = ParseRfc3339("0001-01-01T00:00:00Z", &err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(parsed.IsZero());
  parsed = ParseRfc3339("1970-01-01T00:00:00Z", &err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(parsed.IsZero());
  EXPECT_EQ(parsed.UnixNanos(), 0);
}

TEST(TimeParse, RoundTripsText) {
  const char* texts[] = {
      "2023-11-15T06:13:20+08:00",      "2023-11-15T06:13:20.123456789+08:00",
      "2023-11-14T17:13:20.5-05:00",    "1969-12-31T23:59:59.999Z",
      "1970-01-01T05:30:00+05:30",      "2262-04-11T23:47:16.854775807Z",
      "1677-09-21T00:12:43.145224192Z", "2024-02-29T12:00:00Z",
  };
  for (const char* text : texts) {
    Error err;
    ZonedTime t = ParseRfc3339(text, &err);
    EXPECT_TRUE(err.ok()) << text << ": " << err.message();
    EXPECT_EQ(FormatRfc3339Nano(t), text);
  }
}

TEST(TimeParse, InstantAndZone) {
  Error err;
  ZonedTime t = ParseRfc3339("2023-11-15T06:13:20.1234567891+08:00", &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(t.UnixNanos(), 1'700'000'000'123'456'789);  // digits beyond nanoseconds dropped
  EXPECT_EQ(t.OffsetSeconds(), 8 * 3600);

  // Expressed in the local zone when it has the parsed offset at that instant...
  ZonedTime local(1'700'000'000'000'000'000, Local());
  ZonedTime back = ParseRfc3339(FormatRfc3339Nano(local), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(back.zone(), Local());
  EXPECT_EQ(back, local);

  // ... else in the fixed offset it names.
  int other = local.OffsetSeconds() == 3600 ? 7200 : 3600;
  ZonedTime fixed = ZonedTime::FixedOffset(local.UnixNanos(), other);
  back = ParseRfc3339(FormatRfc3339Nano(fixed), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(back.zone(), Local());
  EXPECT_EQ(back.OffsetSeconds(), other);
  EXPECT_EQ(back, local);
}

TEST(TimeParse, RejectsMalformedText) {
  const char* texts[] = {
      "",
      "2023-11-15",
      "2023-11-15T06:13:20",
      "2023-11-15 06:13:20Z",
      "2023-11-15t06:13:20z",
      "2023-11-15T06:13:20+0800",
      "2023-11-15T06:13:20+08",
      "2023-11-15T06:13:20.Z",
      "2023-11-15T06:13:20Zx",
      "2023-11-15T6:13:20Z",
      "23-11-15T06:13:20Z",
      "2023-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2023-11-15T24:00:00Z",
      "2023-11-15T06:60:00Z",
      "2023-11-15T06:13:60Z",
      "2023-11-15T06:13:20+24:00",
      "3000-01-01T00:00:00Z",
      "0001-01-01T00:00:01Z",
  };
  for (const char* text : texts) {
    Error err;
    ParseRfc3339(text, &err);
    EXPECT_FALSE(err.ok()) << '"' << text << "\" was accepted";
  }
}

TEST(TimeZone, LocateReportsMissingZone) {
  Error err;
  EXPECT_EQ(LocateZone("No/Such_Zone", &err), nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("No/Such_Zone"), std::string::npos);
  EXPECT_NE(Utc(), nullptr);
  EXPECT_EQ(ZonedTime(0, Utc()).Abbreviation(), "UTC");
}

TEST(TimeZone, TzValueRules) {
  Zone shanghai = MustLocate("Asia/Shanghai");
  struct Case {
    const char* tz;
    Zone want;
  };
  const Case cases[] = {
      {nullptr, SystemZone()},
      {"", Utc()},
      {":", Utc()},
      {"Asia/Shanghai", shanghai},
      {":Asia/Shanghai", shanghai},
      {"/usr/share/zoneinfo/Asia/Shanghai", shanghai},
      {"No/Such_Zone", SystemZone()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoneFromTzValue(c.tz), c.want) << (c.tz ? c.tz : "(unset)");
  }
}

// Local() is computed once per process, so the TZ wiring is checked in a
// freshly started copy of the test binary.
TEST(TimeZoneDeathTest, LocalHonoursTz) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::ScopedEnv env;
  env.Set("TZ", ":Asia/Shanghai");
  EXPECT_EXIT(
      {
        bool ok = FormatRfc3339Nano(FromUnixMillis(0, Local())) == "1970-01-01T08:00:00+08:00" &&
                  Now().zone() == Local();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::time
