// Moving averages and RSI for candles of every period, with the candle keys
// living as long as live running leaves them: each candle was last stored when
// its period closed and has aged since, so the oldest ones of a window are the
// first to expire.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "support/http_sink.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::HttpSink;
using test_support::kCandleChannel;

constexpr const char* kInst = "BTC-USDT";
constexpr std::int64_t kMinuteMs = 60'000;
// Candles of history per period: more than the 48 that RSI 24 reads, so that
// the window has an older neighbour that may have expired.
constexpr int kHistory = 50;

struct PeriodCase {
  const char* period;
  std::int64_t minutes;
};
constexpr PeriodCase kPeriods[] = {{"5m", 5}, {"15m", 15}, {"1H", 60}, {"4H", 240}};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CandleJson(const std::string& period, std::int64_t ts, int close) {
  const std::string c = std::to_string(close);
  return R"({"instID":")" + std::string(kInst) + R"(","period":")" + period + R"(","Data":[")" +
         std::to_string(ts) + R"(",")" + c + R"(",")" + c + R"(",")" + c + R"(",")" + c +
         R"(","2","20","0","1"],"from":"e2e"})";
}

std::string KeyPrefix(const std::string& period) { return "candle" + period + "|" + kInst + "|"; }

class IndicatorPeriodsTest : public test_support::ServiceTest {
 protected:
  IndicatorPeriodsTest() : ServiceTest(R"({"e2eEnv": {"focusList": ["BTC-USDT"]}})") {}

  // Gives the key the expiry it would have in live running: the lifetime the
  // service set at its store, counted from `last_store_ms`. A key whose time has
  // passed is removed at once, as the store would have done.
  void AgeKey(const std::string& key, std::int64_t last_store_ms) {
    const std::int64_t lifetime_ms = local_cli_.Command({"PTTL", key}).integer;
    ASSERT_GT(lifetime_ms, 0) << key;
    local_cli_.Command({"PEXPIREAT", key, std::to_string(last_store_ms + lifetime_ms)});
  }

  // The RSI counts shipped for the candle at `ts` of `period`.
  std::set<std::int64_t> RsiCounts(const HttpSink& sink, const std::string& period,
                                   std::int64_t ts) {
    std::set<std::int64_t> counts;
    for (const auto& [target, record] : sink.Records()) {
      if (target != "/gorvane.log.rsi." + period) continue;
      boost::system::error_code ec;
      const boost::json::value body = boost::json::parse(record, ec);
      const boost::json::object* rsi = ec ? nullptr : body.if_object();
      if (rsi == nullptr || !rsi->contains("ts") || !rsi->contains("count")) continue;
      if (rsi->at("ts").to_number<std::int64_t>() != ts) continue;
      counts.insert(rsi->at("count").to_number<std::int64_t>());
    }
    return counts;
  }
};

TEST_F(IndicatorPeriodsTest, MovingAveragesAndRsiAreMadeForEveryPeriod) {
  const std::int64_t now = NowMs();
  std::vector<std::int64_t> current;  // the start of the running candle of each period
  for (const PeriodCase& p : kPeriods)
    current.push_back(now / (p.minutes * kMinuteMs) * (p.minutes * kMinuteMs));

  // The history goes through the service, so that its keys get the service's lifetimes.
  {
    auto saver = Start({});
    ASSERT_TRUE(Subscribed(kCandleChannel)) << saver->Stderr();
    for (std::size_t k = 0; k < std::size(kPeriods); ++k) {
      const std::int64_t period_ms = kPeriods[k].minutes * kMinuteMs;
      for (int i = kHistory; i >= 1; --i) {
        // A walk with gains and losses, so every RSI has both.
        Publish(kCandleChannel,
                CandleJson(kPeriods[k].period, current[k] - i * period_ms, 100 + (i * 7) % 11));
      }
    }
    for (const PeriodCase& p : kPeriods) {
      // The sorted-set entry is the last write of a store.
      ASSERT_TRUE(Eventually(
          [&] {
            return local_cli_.Command({"ZCARD", KeyPrefix(p.period) + "sortedSet"}).integer ==
                   kHistory;
          },
          30s))
          << p.period << saver->Stderr();
    }
  }
  for (std::size_t k = 0; k < std::size(kPeriods); ++k) {
    const std::int64_t period_ms = kPeriods[k].minutes * kMinuteMs;
    for (int i = kHistory; i >= 1; --i) {
      const std::int64_t ts = current[k] - i * period_ms;
      const std::string key = KeyPrefix(kPeriods[k].period) + "ts:" + std::to_string(ts);
      // A candle's last update arrives as its period closes.
      AgeKey(key, ts + period_ms);
      AgeKey(key + "|refer", ts + period_ms);
    }
  }

  HttpSink sink;
  auto vorka = Start({{"VORKA_MAKEMAX", "true"}, {"BRANO_FluentBitUrl", sink.address()}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  for (std::size_t k = 0; k < std::size(kPeriods); ++k) {
    Publish(kCandleChannel, CandleJson(kPeriods[k].period, current[k], 104));
  }

  const std::set<std::int64_t> all_counts = {12, 14, 24};
  for (std::size_t k = 0; k < std::size(kPeriods); ++k) {
    const std::string period = kPeriods[k].period;
    const std::string ts = std::to_string(current[k]);
    for (const char* ma : {"ma7|", "ma30|"}) {
      EXPECT_TRUE(Stored(ma + KeyPrefix(period) + "ts:" + ts, 30s))
          << ma << period << vorka->Stderr();
    }
    EXPECT_TRUE(Eventually([&] { return RsiCounts(sink, period, current[k]) == all_counts; }, 30s))
        << period << vorka->Stderr();
  }
}

}  // namespace
