// Hostile payloads published upstream: records that would name other keys,
// prices that are not numbers and oversized payloads are refused with a
// warning, and nothing of them reaches the local store.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr std::int64_t kTs = 1700000000000;

std::string MaXJson(const std::string& inst, const std::string& period) {
  return test_support::MaXJson(inst, period, kTs);
}

std::string TickerJson(const std::string& inst) { return test_support::TickerJson(inst, kTs); }

std::string CandleWithPeriod(const std::string& period, std::int64_t ts = kTs) {
  return R"({"instID":"BTC-USDT","period":")" + period + R"(","Data":[")" + std::to_string(ts) +
         R"(","10","11","9","10.5","2","20"],"from":"e2e"})";
}

std::string CandleWithData(const std::string& inst, std::int64_t ts,
                           const std::vector<std::string>& amounts) {
  std::string data = '"' + std::to_string(ts) + '"';
  for (const std::string& a : amounts) data += ",\"" + a + '"';
  return R"({"instID":")" + inst + R"(","period":"1m","Data":[)" + data + R"(],"from":"e2e"})";
}

// The lines of `text` holding `fragment`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class HostileInputTest : public ServiceTest {
 protected:
  HostileInputTest() : ServiceTest(kE2eConfig) {}

  std::set<std::string> Keys() {
    std::set<std::string> keys;
    for (const auto& k : local_cli_.Command({"KEYS", "*"}).elements) keys.insert(k.str);
    return keys;
  }
};

TEST_F(HostileInputTest, InjectedPeriodsAndInstrumentsWriteNothing) {
  auto vorka = Start({{"VORKA_ACCEPTTICKER", "true"}, {"VORKA_ACCEPTMAX", "true"}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  ASSERT_TRUE(Subscribed(kTickerChannel)) << vorka->Stderr();
  ASSERT_TRUE(Subscribed(kMaxChannel)) << vorka->Stderr();

  // A BTC-USDT candle that would add a member to ETH-USDT's series, and junk
  // that would be stored without expiry.
  const std::vector<std::string> periods = {"1m|ETH-USDT|ts:", "../x", "", "-1m", "0m"};
  for (const std::string& period : periods) Publish(kCandleChannel, CandleWithPeriod(period));
  // Starts that no key may carry: before the epoch, at it, and past the
  // latest time the service holds (year 2262).
  const std::vector<std::int64_t> starts = {-60000, 0, 9999999999999};
  for (const std::int64_t start : starts) Publish(kCandleChannel, CandleWithPeriod("1m", start));
  // Tickers and moving averages pass no focus filter: their identifiers go
  // into keys as they come. (JSON escapes: CR LF, NUL.)
  const std::vector<std::string> ids = {"ETH-USDT|ts:1", "BTC\\r\\nUSDT",      "BTC\\u0000USDT",
                                        "BTC USDT",      std::string(65, 'A'), ""};
  for (const std::string& id : ids) Publish(kTickerChannel, TickerJson(id));
  const std::vector<std::pair<std::string, std::string>> maxes = {{"ETH-USDT|ts:1", "1m"},
                                                                  {"BTC\\r\\nUSDT", "1m"},
                                                                  {"ETH-USDT", "1m|ETH-USDT|ts:"},
                                                                  {"ETH-USDT", "0m"}};
  for (const auto& [id, period] : maxes) Publish(kMaxChannel, MaXJson(id, period));
  const std::vector<std::int64_t> max_starts = {-1, 0};
  for (const std::int64_t start : max_starts) {
    Publish(kMaxChannel, test_support::MaXJson("ETH-USDT", "1m", start));
  }

  // One good record per channel, published last: once they are stored, every
  // record before them has been handled.
  Publish(kCandleChannel, CandleJson("ETH-USDT", kTs));
  Publish(kTickerChannel, TickerJson("ETH-USDT"));
  Publish(kMaxChannel, MaXJson("ETH-USDT", "1m"));
  const std::string candle_key = "candle1m|ETH-USDT|ts:" + std::to_string(kTs);
  const std::string max_key = "ma7|" + candle_key;
  ASSERT_TRUE(Stored(candle_key)) << vorka->Stderr();
  ASSERT_TRUE(Stored("ETH-USDT|tickerInfo")) << vorka->Stderr();
  ASSERT_TRUE(Stored(max_key)) << vorka->Stderr();
  ASSERT_TRUE(Eventually([&] { return Keys().size() >= 7; })) << vorka->Stderr();

  EXPECT_EQ(Keys(),
            (std::set<std::string>{candle_key, candle_key + "|refer", "candle1m|ETH-USDT|sortedSet",
                                   "ETH-USDT|tickerInfo", max_key, max_key + "|refer",
                                   "ma7|candle1m|ETH-USDT|sortedSet"}))
      << vorka->Stderr();
  EXPECT_EQ(local_cli_.Command({"ZCARD", "candle1m|ETH-USDT|sortedSet"}).integer, 1);

  // The log is written by its own thread, a little behind the store.
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = vorka->Stderr();
    return LinesWith(log, "level=warning msg=\"candle refused: ").size() ==
               periods.size() + starts.size() &&
           LinesWith(log, "level=warning msg=\"tickerInfo refused: ").size() == ids.size() &&
           LinesWith(log, "level=warning msg=\"maX refused: ").size() ==
               maxes.size() + max_starts.size();
  })) << log;
  EXPECT_EQ(LinesWith(log, "candle refused: start -60000 ms is not from 1 to").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "maX refused: start -1 ms is not from 1 to").size(), 1u) << log;
  // The warning names the record it refuses.
  EXPECT_EQ(LinesWith(log, "candle refused: period \\\"1m|ETH-USDT|ts:\\\"").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "tickerInfo refused: instID \\\"ETH-USDT|ts:1\\\"").size(), 1u) << log;
}

TEST_F(HostileInputTest, PricesThatAreNotNumbersAreRefusedBeforeAnyProcessing) {
  // The soft-candle path would store a running record of a refused candle.
  auto vorka = Start({{"VORKA_MAKESOFTCANDLE", "true"}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  const std::vector<std::vector<std::string>> amounts = {
      {"NaN", "11", "9", "10.5", "2", "20"},        {"10", "Infinity", "9", "10.5", "2", "20"},
      {"10", "11", "-Infinity", "10.5", "2", "20"}, {"10", "11", "9", "nan", "2", "20"},
      {"10", "11", "9", "10.5", "inf", "20"},       {"10", "11", "9", "10.5", "2", "1e999"}};
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    Publish(kCandleChannel,
            CandleWithData("BTC-USDT", kTs + 60000 * static_cast<std::int64_t>(i), amounts[i]));
  }
  Publish(kCandleChannel, CandleJson("ETH-USDT", kTs));
  ASSERT_TRUE(Stored("candle1m|ETH-USDT|ts:" + std::to_string(kTs))) << vorka->Stderr();
  ASSERT_TRUE(Stored("ETH-USDT|5m|candleData")) << vorka->Stderr();

  EXPECT_EQ(local_cli_.Command({"KEYS", "*BTC-USDT*"}).elements.size(), 0u) << vorka->Stderr();
  // The log is written by its own thread, maybe after the store saw ETH-USDT.
  EXPECT_TRUE(Eventually([&] {
    return LinesWith(vorka->Stderr(), "level=error msg=\"price有问题").size() == amounts.size();
  })) << vorka->Stderr();
}

TEST_F(HostileInputTest, OversizedPayloadIsRefusedWithOneLine) {
  auto vorka = Start({{"VORKA_ACCEPTTICKER", "true"}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  ASSERT_TRUE(Subscribed(kTickerChannel)) << vorka->Stderr();
  const std::string pad(10 << 20, 'y');
  const std::string candle = CandleJson("BTC-USDT", kTs).insert(1, R"("pad":")" + pad + "\",");
  const std::string ticker = TickerJson("BTC-USDT").insert(1, R"("pad":")" + pad + "\",");
  Publish(kCandleChannel, candle);
  Publish(kTickerChannel, ticker);
  Publish(kCandleChannel, CandleJson("ETH-USDT", kTs));
  Publish(kTickerChannel, TickerJson("ETH-USDT"));
  ASSERT_TRUE(Stored("candle1m|ETH-USDT|ts:" + std::to_string(kTs))) << vorka->Stderr();
  ASSERT_TRUE(Stored("ETH-USDT|tickerInfo")) << vorka->Stderr();

  EXPECT_EQ(local_cli_.Command({"KEYS", "*BTC-USDT*"}).elements.size(), 0u);
  // The log is written by its own thread, maybe after the store saw ETH-USDT.
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = vorka->Stderr();
    return LinesWith(log, "payload refused").size() >= 2;
  })) << log.substr(0, 4000);
  const std::vector<std::string> refused = LinesWith(log, "payload refused");
  ASSERT_EQ(refused.size(), 2u) << log.substr(0, 4000);
  // The two subscriptions run side by side: either line may come first.
  for (const std::string& named :
       {"channel allCandles|publish size " + std::to_string(candle.size()),
        "channel tickerInfo|publish size " + std::to_string(ticker.size())}) {
    EXPECT_EQ(LinesWith(log, named).size(), 1u) << named << "\n" << log.substr(0, 4000);
  }
  // Its first 200 bytes: the opening of the object and 192 of the padding.
  for (const std::string& line : refused) {
    EXPECT_NE(line.find(std::string(192, 'y') + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(193, 'y')), std::string::npos) << line;
  }
  // Nothing else shows any of it.
  EXPECT_EQ(LinesWith(log, std::string(100, 'y')).size(), 2u);
  EXPECT_LT(log.size(), 100'000u);
}

TEST_F(HostileInputTest, PayloadLimitIsSetByTheEnvironment) {
  auto vorka = Start({{"VORKA_MAX_PAYLOAD_BYTES", "300"}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  const std::string big =
      CandleJson("BTC-USDT", kTs).insert(1, R"("pad":")" + std::string(200, 'y') + "\",");
  ASSERT_GT(big.size(), 300u);
  Publish(kCandleChannel, big);
  Publish(kCandleChannel, CandleJson("ETH-USDT", kTs));
  ASSERT_TRUE(Stored("candle1m|ETH-USDT|ts:" + std::to_string(kTs))) << vorka->Stderr();
  EXPECT_EQ(local_cli_.Command({"KEYS", "*BTC-USDT*"}).elements.size(), 0u);
  EXPECT_EQ(LinesWith(vorka->Stderr(), "payload refused, larger than 300 bytes").size(), 1u)
      << vorka->Stderr();
}

}  // namespace
