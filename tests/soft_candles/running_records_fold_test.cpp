#include "soft_candles/running_records_fold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/log_capture.h"

namespace modules {
namespace {

namespace json = platform::json;
using core::RunningRecords;
using core::RunningRecordTexts;
using json::Value;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kStart = 1'735'689'600'000;  // a 5m period: minutes 0 to 4
constexpr SoftPeriod kPeriod{kStart, kStart + 4 * kMinuteMs};
const std::string kKey = "A|5m|running";
const std::string kName = "fold";

std::vector<Value> Minute(std::int64_t start, const char* close) {
  return {Value(std::to_string(start)),
          Value(close),
          Value(close),
          Value(close),
          Value(close),
          Value("1"),
          Value("2")};
}

// A stored record of the period starting at `start`: its record and folded minutes.
RunningRecordTexts Stored(std::int64_t start, const char* close) {
  SoftCandleFold fold(SoftCandlePrices::kConventional, SoftPeriod{start, start + 4 * kMinuteMs});
  EXPECT_TRUE(fold.Update(Minute(start, close)).ok());
  return {json::Encode(fold.Built()->Data), json::Encode(fold.Built()->Minutes)};
}

// Which record a minute goes to, what it gives and what it writes back: the
// store round trips are the caller's, so every case is a value.
TEST(RunningRecordsFold, ChoosesTheRecordAndTheWrites) {
  const RunningRecordTexts current = Stored(kStart, "10");
  const RunningRecordTexts earlier = Stored(kStart - 5 * kMinuteMs, "8");
  const RunningRecordTexts later = Stored(kStart + 5 * kMinuteMs, "12");
  struct Case {
    const char* name;
    RunningRecords stored;
    const char* close;
    std::optional<std::string> want_open;  // none: no soft candle
    bool writes_current;
    std::optional<RunningRecordTexts> writes_previous;  // its texts, unless it is the fold's
    bool previous_is_fold;
    const char* log;  // a line the fold writes, if any
  };
  const Case cases[] = {
      {"nothing stored: the minute opens the period", {}, "11", "11", true, {}, false, nullptr},
      {"the period's record goes on", {current, {}}, "11", "10", true, {}, false, nullptr},
      {"an earlier period's record is set aside as it was",
       {earlier, {}},
       "11",
       "11",
       true,
       earlier,
       false,
       nullptr},
      {"a late minute goes to the finished period's record",
       {later, current},
       "9",
       "10",
       false,
       {},
       true,
       nullptr},
      {"a minute older than both is left out",
       {later, earlier},
       "9",
       std::nullopt,
       false,
       {},
       false,
       "is older than the period"},
      {"an unreadable record is replaced",
       {{"abc", ""}, {}},
       "11",
       "11",
       true,
       {},
       false,
       "fold str2:abc err:"},
      {"a record too short to fold into is replaced",
       {{R"(["1","2"])", ""}, {}},
       "11",
       "11",
       true,
       {},
       false,
       "running record replaced, unusable"},
      {"a fold that is no candle writes nothing",
       {current, {}},
       "x",
       std::nullopt,
       false,
       {},
       false,
       "left out of A|5m|running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const RunningFold got =
        FoldIntoRunningRecords(SoftCandlePrices::kConventional, kPeriod, 5,
                               Minute(kStart + kMinuteMs, c.close), c.stored, kKey, kName);
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
    if (!c.want_open) {
      EXPECT_TRUE(got.Data.empty());
      EXPECT_FALSE(got.Write.Current);
      EXPECT_FALSE(got.Write.Previous);
      continue;
    }
    ASSERT_EQ(got.Data.size(), 7u);
    EXPECT_EQ(got.Data[0], Value(std::to_string(kStart)));
    EXPECT_EQ(got.Data[1], Value(*c.want_open));
    const std::string record = json::Encode(got.Data);
    EXPECT_EQ(got.Write.Current.has_value(), c.writes_current);
    if (got.Write.Current) {
      EXPECT_EQ(got.Write.Current->Record, record);
    }
    std::optional<RunningRecordTexts> previous = c.writes_previous;
    if (c.previous_is_fold) previous = got.Write.Previous;
    ASSERT_EQ(got.Write.Previous.has_value(), previous.has_value());
    if (!previous) continue;
    EXPECT_EQ(got.Write.Previous->Record, c.previous_is_fold ? record : previous->Record);
    EXPECT_EQ(got.Write.Previous->Volume, previous->Volume);
    // Kept for one period of the segment.
    EXPECT_EQ(got.Write.PreviousExpiry, std::chrono::minutes(5));
  }
}

// What is kept beside the record carries the period on: a record read back
// with its minutes folds the next minute as the fold itself would.
TEST(RunningRecordsFold, TheStoredMinutesCarryTheVolumeSums) {
  RunningRecords stored;
  for (int minute = 0; minute < 3; ++minute) {
    const RunningFold got =
        FoldIntoRunningRecords(SoftCandlePrices::kConventional, kPeriod, 5,
                               Minute(kStart + minute * kMinuteMs, "10"), stored, kKey, kName);
    ASSERT_TRUE(got.Write.Current);
    stored.Current = *got.Write.Current;
    EXPECT_EQ(got.Data[5], Value(std::to_string(minute + 1))) << minute;
    EXPECT_EQ(got.Data[6], Value(std::to_string(2 * (minute + 1)))) << minute;
  }
}

}  // namespace
}  // namespace modules
