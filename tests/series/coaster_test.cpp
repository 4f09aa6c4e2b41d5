/*
 * Pushes single samples through Coaster::RPushSample and checks where they land and which update
 * stamps move. A candle is appended as a numeric copy and stamps both the coaster and its candle
 * list; a moving average goes to the list its kind names and leaves the coaster's own
 * UpdateNickName alone. Refused candles must create no list, and unknown kinds must leave the
 * encoded coaster unchanged.
 */
#include "series/coaster.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>

#include "platform/json/json.h"
#include "platform/log/line.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
#include "records/candle.h"
#include "records/max.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/sample_builders.h"

namespace core {
namespace {

using platform::json::Value;
using test_support::CandleAt;
using test_support::Ids;
using test_support::Line;
using test_support::MaXAt;

// The length test also turns down the empty name of a coaster that was never stamped. The cast is
// needed because std::isalpha is undefined for a negative char.
bool IsNickName(const std::string& name) {
  if (name.size() != 12) return false;
  for (char c : name) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class RPushSampleTest : public test_support::ListPushTest {
 protected:
  // Only the counts are set. The lists stay without a value until a first push creates them, which
  // the refusal test relies on.
  RPushSampleTest() {
    coaster_.CandleList.Count = 24;
    coaster_.Ma7List.Count = 24;
    coaster_.Ma30List.Count = 24;
  }

  template <class Record>
  std::pair<PushSlot, platform::Error> Push(const Record& sample, std::string_view kind) {
    return test_support::RunAsync(io_, coaster_.RPushSample(&sample, kind));
  }

  boost::asio::io_context io_;
  Coaster coaster_;
};

TEST_F(RPushSampleTest, CandleGoesInAsANumericCopyAndStampsCoasterAndList) {
  const auto candle = CandleAt(1700000000000);
  (*candle->Data)[3] = Value("abc");
  const std::string before = platform::json::Encode(*candle);
  // Read before the push, so the stamp can equal it but not be lower.
  const std::int64_t t0 = platform::time::Now().UnixMillis();

  test_support::LogCapture log;
  auto [slot, err] = Push(*candle, "candle");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->empty());
  EXPECT_EQ(log.Count(Line("debug", "RPushSample spjs: " + before)), 1);

  EXPECT_EQ(platform::json::Encode(*candle), before);  // the caller's candle is untouched
  ASSERT_EQ(coaster_.CandleList.List->size(), 1u);
  const Candle& copy = *coaster_.CandleList.List->front();
  EXPECT_NE(&copy, candle.get());
  // The time at index 0 stays text while the six amounts become numbers; "abc" at index 3 cannot
  // be parsed and becomes 0.0.
  EXPECT_EQ(*copy.Data, (std::vector<Value>{Value("1700000000000"), Value(1.0), Value(2.0),
                                            Value(0.0), Value(1.5), Value(10.0), Value(15.0)}));

  EXPECT_GE(coaster_.LastUpdateTime, t0);
  EXPECT_EQ(coaster_.CandleList.LastUpdateTime, coaster_.LastUpdateTime);
  EXPECT_TRUE(IsNickName(coaster_.UpdateNickName)) << coaster_.UpdateNickName;
  EXPECT_TRUE(IsNickName(coaster_.CandleList.UpdateNickName));
  EXPECT_NE(coaster_.UpdateNickName, coaster_.CandleList.UpdateNickName);  // two separate tags
}

TEST_F(RPushSampleTest, CandleBeyondTheFloatRangeIsAppendedButReportedAndNotStamped) {
  const auto candle = CandleAt(1700000000000);
  (*candle->Data)[2] = Value("1e999");
  auto [slot, err] = Push(*candle, "candle");
  EXPECT_FALSE(err.ok());
  // A double ends near 1.8e308, so "1e999" becomes infinity. The copy is already in the list when
  // the error is returned, and stamping is skipped.
  ASSERT_EQ(coaster_.CandleList.List->size(), 1u);
  EXPECT_TRUE(std::isinf(*(*coaster_.CandleList.List->front()->Data)[2].if_float64()));
  EXPECT_EQ(coaster_.LastUpdateTime, 0);
  EXPECT_EQ(coaster_.CandleList.LastUpdateTime, 0);
  EXPECT_EQ(coaster_.UpdateNickName, "");
  EXPECT_EQ(coaster_.CandleList.UpdateNickName, "");
}

TEST_F(RPushSampleTest, CandleWithoutSixTextAmountsIsRefused) {
  auto short_data = CandleAt(1700000000000);
  // Leaves the time and five amounts, one short of the six required.
  short_data->Data->pop_back();
  auto numeric = CandleAt(1700000000000);
  (*numeric->Data)[4] = Value(1.5);
  for (const auto& candle : {short_data, numeric}) {
    auto [slot, err] = Push(*candle, "candle");
    EXPECT_FALSE(err.ok());
    EXPECT_FALSE(slot.has_value());
  }
  // Both candles went to the same coaster, so this one check covers the two refusals.
  EXPECT_FALSE(coaster_.CandleList.List.has_value());
  EXPECT_EQ(coaster_.LastUpdateTime, 0);
}

TEST_F(RPushSampleTest, MovingAveragesGoToTheirListAndOtherKindsNowhere) {
  const auto ma = MaXAt(Value(1700000000000.0), "m");
  auto [slot7, err7] = Push(*ma, "ma7");
  ASSERT_TRUE(err7.ok());
  EXPECT_TRUE(slot7.has_value());
  EXPECT_EQ(Ids(coaster_.Ma7List), "m");
  EXPECT_GT(coaster_.LastUpdateTime, 0);
  EXPECT_TRUE(IsNickName(coaster_.Ma7List.UpdateNickName));
  EXPECT_EQ(coaster_.Ma7List.LastUpdateTime, coaster_.LastUpdateTime);
  EXPECT_EQ(coaster_.UpdateNickName, "");  // candle pushes only

  auto [slot30, err30] = Push(*ma, "ma30");
  ASSERT_TRUE(err30.ok());
  EXPECT_EQ(Ids(coaster_.Ma30List), "m");

  const std::string before = platform::json::Encode(coaster_);
  // Kinds are matched exactly: "Candle" is not "candle". An unknown kind is no error; only the
  // slot without a value tells the caller that nothing was pushed.
  for (const char* kind : {"ma14", "Candle", ""}) {
    auto [slot, err] = Push(*ma, kind);
    EXPECT_TRUE(err.ok()) << kind;
    EXPECT_FALSE(slot.has_value()) << kind;
  }
  EXPECT_EQ(platform::json::Encode(coaster_), before);
}

}  // namespace
}  // namespace core
