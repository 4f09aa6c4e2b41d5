/*
 * Checks how AdmittedCandle::Admit turns an incoming Candle into a value and an error: refusals, a
 * fully converted copy, and candles let through although they may give no usable price. Refusals
 * are judged by the error, the log text and two counters, one for bad keys and one for bad prices.
 * MakeCandle and Texts build the inputs, with Data as a row of strings: start in milliseconds,
 * open, high, low, close, volume, quote volume.
 */
#include "records/admitted_candle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "records/util.h"
#include "support/log_capture.h"

namespace core {
namespace {

using platform::json::Value;

// Elements are built as JSON strings, not numbers, so Admit has to parse the start and the amounts
// from text.
std::vector<Value> Texts(std::initializer_list<const char*> texts) {
  std::vector<Value> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

Candle MakeCandle(std::string inst, std::string period, std::optional<std::vector<Value>> data) {
  Candle c;
  c.InstID = std::move(inst);
  c.Period = std::move(period);
  c.From = "upstream";
  c.Data = std::move(data);
  return c;
}

// Each refusal keeps the line and the counter the candle path has always
// given it, and says that the input was refused.
TEST(AdmittedCandleTest, RefusesWhatMayNotGoIntoAKeyOrHasNoFiniteAmounts) {
  struct Case {
    const char* name;
    Candle candle;
    const char* line;
    bool bad_key;  // else a price fault
  };
  // The other four elements stay valid, so a fault in the row comes from the one element a case
  // changes. With volume 10, a quote volume of 15 gives an average price of 15 / 10 = 1.5, the
  // figure in the NaN open line below.
  const auto data = [](const char* start, const char* open, const char* quote) {
    return Texts({start, open, "2", "0.5", "1.5", "10", quote});
  };
  const Case cases[] = {
      {"instID with a separator", MakeCandle("A|B", "1m", data("1700000000000", "1", "15")),
       "level=warning msg=\"candle refused: instID ", true},
      {"period without minutes", MakeCandle("INST1", "1s", data("1700000000000", "1", "15")),
       "level=warning msg=\"candle refused: period ", true},
      {"start that reads as 0", MakeCandle("INST1", "1m", data("abc", "1", "15")),
       "level=warning msg=\"candle refused: start 0 ms", true},
      {"negative start", MakeCandle("INST1", "1m", data("-60000", "1", "15")),
       "candle refused: start -60000 ms", true},
      {"NaN open", MakeCandle("INST1", "1m", data("1700000000000", "NaN", "15")),
       "level=error msg=\"price有问题1.5dt: {", false},
      {"unparsable quote volume", MakeCandle("INST1", "1m", data("1700000000000", "1", "x")),
       "level=error msg=\"price有问题0dt: {", false},
  };
  ServiceMetrics& metrics = Metrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts carry over from case to case, so both are read before Admit and compared as
    // differences afterwards.
    const std::uint64_t bad_keys = metrics.payloads_bad_key.Value();
    const std::uint64_t refused = metrics.candles_refused.Value();
    // Must exist before Admit runs, and is new for each case so that a count of 1 means this call
    // alone.
    test_support::LogCapture log;
    auto [admitted, err] = AdmittedCandle::Admit(c.candle);
    EXPECT_FALSE(admitted.has_value());
    EXPECT_EQ(err.kind(), platform::Error::Kind::kRefused);
    if (!c.bad_key) {
      EXPECT_EQ(err.message(), "price有问题");
    }
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    // A fault moves one counter and leaves the other still, so a bad key is not counted as a price
    // fault or the reverse.
    EXPECT_EQ(metrics.payloads_bad_key.Value() - bad_keys, c.bad_key ? 1u : 0u);
    EXPECT_EQ(metrics.candles_refused.Value() - refused, c.bad_key ? 0u : 1u);
  }
}

TEST(AdmittedCandleTest, StampsAndConvertsACopyOnce) {
  // The leading zero shows that the key below is built from the parsed number rather than from the
  // text, and the eighth element that a longer row is accepted.
  Candle candle = MakeCandle(
      "INST1", "5m", Texts({"01700000000000", "1", "2", "0.5", "1.5", "10", "15", "extra"}));
  candle.Open = 99;  // an upstream typed field that Data contradicts
  const std::string before = platform::json::Encode(candle);
  const auto admitted_at = platform::time::Now();

  auto [admitted, err] = AdmittedCandle::Admit(candle);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(platform::json::Encode(candle), before);  // the caller's record is untouched

  const Candle& record = admitted->Record();
  EXPECT_EQ(record.Data, candle.Data);
  EXPECT_EQ(record.Timestamp, Int64ToTime(1'700'000'000'000).first);
  EXPECT_NE(platform::json::Encode(record).find(R"("timeStamp":"2023-11-15T06:13:20+08:00")"),
            std::string::npos);
  // Not strictly greater, because two readings of the clock can be equal.
  EXPECT_GE(record.LastUpdate.UnixNanos(), admitted_at.UnixNanos());
  EXPECT_EQ(record.Open, 1);
  EXPECT_EQ(record.High, 2);
  EXPECT_EQ(record.Low, 0.5);
  EXPECT_EQ(record.Close, 1.5);
  EXPECT_EQ(record.VolCcy, 15);

  EXPECT_EQ(admitted->StartMs(), 1'700'000'000'000);
  EXPECT_EQ(admitted->KeyName(), "candle5m|INST1|ts:1700000000000");
  // 49 * 5 = 245 minutes.
  EXPECT_EQ(admitted->Expiration(), std::chrono::minutes(49 * 5));  // 49 periods
  EXPECT_EQ(admitted->AveragePrice(), 1.5);
}

// What only the store refuses is admitted: the series and the indicators
// report such a candle their own way.
TEST(AdmittedCandleTest, AdmitsWhatOnlyTheStoreRefuses) {
  struct Case {
    const char* name;
    std::optional<std::vector<Value>> data;
    bool stamped;
    double price;  // NaN: no volumes to divide
  };
  const double nan = std::nan("");
  // The price is quote volume over volume: 0 / 0 is NaN, the markers give -1 / -1 = 1 whatever the
  // close of 42.5, and a row of six has no quote volume at all.
  const Case cases[] = {
      {"zero volumes", Texts({"1700000000000", "1", "2", "0.5", "1.5", "0", "0"}), true, nan},
      {"ticker markers", Texts({"1700000000000", "-1", "-1", "-1", "42.5", "-1", "-1"}), true, 1},
      {"six elements", Texts({"1700000000000", "1", "2", "0.5", "1.5", "10"}), true, nan},
      {"no Data", std::nullopt, false, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    auto [admitted, err] = AdmittedCandle::Admit(MakeCandle("INST1", "1m", c.data));
    ASSERT_TRUE(admitted.has_value()) << err.message();
    EXPECT_EQ(log.Count("level=warning"), 0) << log.Text();
    EXPECT_EQ(log.Count("level=error"), 0) << log.Text();
    // Without Data there is no start to read, so LastUpdate stays zero and StartMs is 0, although
    // a row whose start reads as 0 is refused.
    EXPECT_EQ(admitted->Record().LastUpdate.IsZero(), !c.stamped);
    EXPECT_EQ(admitted->StartMs(), c.stamped ? 1'700'000'000'000 : 0);
    // NaN equals nothing, itself included, so equality cannot be tested; "not above 0" holds for
    // NaN and for 0 alike.
    if (std::isnan(c.price)) {
      EXPECT_FALSE(admitted->AveragePrice() > 0);
    } else {
      EXPECT_EQ(admitted->AveragePrice(), c.price);
    }
  }
}

}  // namespace
}  // namespace core
