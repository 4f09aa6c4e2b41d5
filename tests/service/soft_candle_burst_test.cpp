// Soft candles made by the binary from a live-like feed, as stored and as the
// collector receives them: the candles of their periods as traders aggregate
// them, minutes arriving in one burst, ticker minutes mixed with upstream
// ones, and a minute re-sent after its period ended.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "platform/json/json.h"
#include "platform/redis/client.h"
#include "records/util.h"
#include "support/child_process.h"
#include "support/http_sink.h"
#include "support/redis_server.h"
#include "support/run_async.h"
#include "support/sync_redis.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::HttpSink;
using test_support::RedisServer;
using test_support::SyncRedis;

constexpr const char* kCandleChannel = "allCandles|publish";
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kT0 = 1735689600000;  // 2025-01-01 00:00 UTC, an hour boundary
constexpr int kSegments = 3;                 // 5m, 15m and 1H

// One update of a one-minute candle: its prices and volumes as texts, and
// with `confirm` its confirmation flag at Data[8].
struct Minute {
  std::string open, high, low, close, base, quote;
  std::string confirm;  // empty: Data ends at position 7
};

std::string CandleJson(const std::string& inst, std::int64_t ts, const Minute& m) {
  return R"({"instID":")" + inst + R"(","period":"1m","Data":[")" + std::to_string(ts) + R"(",")" +
         m.open + R"(",")" + m.high + R"(",")" + m.low + R"(",")" + m.close + R"(",")" + m.base +
         R"(",")" + m.quote + R"(","0")" + (m.confirm.empty() ? "" : R"(,")" + m.confirm + R"(")") +
         R"(],"from":"up"})";
}

// A minute that opened at `open` and trades at `close`, without wicks.
Minute Flat(const std::string& open, const std::string& close, const std::string& base,
            const std::string& quote) {
  const bool up = std::stod(close) >= std::stod(open);
  return {open, up ? close : open, up ? open : close, close, base, quote, ""};
}

// A price as the feed writes it: the shortest text that reads back.
std::string PriceText(double price) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, price);
  return std::string(buffer, end);
}

// A shipped or stored candle without what differs between instruments or runs.
std::string Comparable(boost::json::object candle) {
  for (const char* key : {"_id", "instID", "lastUpdate"}) candle.erase(key);
  return boost::json::serialize(candle);
}

class SoftCandleFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorka-soft-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "configs");
    std::ofstream(dir_ / "configs" / "basicConfig.json")
        << R"({"e2eEnv": {"focusList": ["BURST", "SEQ", "MIX", "LATE", "WICK"],
                          "softCandleSegmentList": [
                            {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"},
                            {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "15m"},
                            {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "1H"}]}})";
    vorka_ = std::make_unique<ChildProcess>(
        VORKA_BINARY,
        std::map<std::string, std::string>{{"APP_ENV", "e2eEnv"},
                                           {"TZ", "UTC"},
                                           {"REDIS_URL", local_.address()},
                                           {"VORKA_UPSTREAM_REDIS_LIST", "up"},
                                           {"VORKA_UPSTREAM_REDIS_up_URL", upstream_.address()},
                                           {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
                                           {"VORKA_ACCEPTCANDLE", "true"},
                                           {"VORKA_ACCEPTTICKER", "true"},
                                           {"VORKA_TICKERTOCANDLE", "true"},
                                           {"VORKA_SAVECANDLE", "true"},
                                           {"VORKA_MAKESOFTCANDLE", "true"},
                                           {"BRANO_FluentBitUrl", sink_.address()}},
        dir_.string(),
        std::vector<std::string>{"VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES", "VORKA_MAKESERIES",
                                 "VORKA_MAKEMAX", "HOSTNAME", "VORKA_SOFT_CANDLE_PRICES"});
    for (const char* channel : {kCandleChannel, "tickerInfo|publish"}) {
      ASSERT_TRUE(WaitUntil([&] {
        const auto reply = up_.Command({"PUBSUB", "NUMSUB", channel});
        return reply.elements.size() == 2 && reply.elements[1].integer >= 1;
      })) << vorka_->Stderr();
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  template <typename Probe>
  static bool WaitUntil(Probe probe, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!probe()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Every soft candle of `inst` the collector received, a request carrying one
  // record or an array of them.
  std::vector<boost::json::object> Shipped(const std::string& inst) {
    std::vector<boost::json::object> out;
    for (const auto& request : sink_.Requests()) {
      if (!request.target.starts_with("/gorvane.log.candle.")) continue;
      boost::json::value body;
      if (!platform::json::Parse(request.body, body).ok()) continue;
      boost::json::array records;
      if (body.is_array()) records = body.as_array();
      if (body.is_object()) records.push_back(body);
      for (auto& record : records) {
        if (!record.is_object()) continue;
        const boost::json::value* id = record.as_object().if_contains("instID");
        if (id && id->is_string() && id->as_string() == inst) out.push_back(record.as_object());
      }
    }
    return out;
  }
  bool ShippedReach(const std::string& inst, std::size_t n) {
    return WaitUntil([&] { return Shipped(inst).size() >= n; });
  }
  // The soft candles received, comparable across instruments, in one order.
  std::vector<std::string> ShippedSorted(const std::string& inst) {
    std::vector<std::string> out;
    for (auto& record : Shipped(inst)) out.push_back(Comparable(std::move(record)));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The stored soft candle of `period` starting at `start`.
  boost::json::object Stored(const std::string& inst, const std::string& period,
                             std::int64_t start) {
    const std::string text =
        local_cli_.Command({"GET", "candle" + period + "|" + inst + "|ts:" + std::to_string(start)})
            .str;
    // Parsed exactly: Boost.JSON's own parser may misread a digit's worth.
    boost::json::value value;
    EXPECT_TRUE(platform::json::Parse(text, value).ok()) << period << " " << start << ": " << text;
    return value.is_object() ? value.as_object() : boost::json::object{};
  }
  static std::string DataOf(const boost::json::object& candle) {
    const boost::json::value* data = candle.if_contains("Data");
    return data ? boost::json::serialize(*data) : "";
  }

  void Publish(const std::string& channel, const std::string& payload) {
    up_.Command({"PUBLISH", channel, payload});
  }
  // All payloads queued before the connection is written to: one write, one burst.
  void PublishInOneWrite(const std::vector<std::string>& payloads) {
    asio::io_context io;
    platform::redis::Options options;
    options.address = upstream_.address();
    auto client = platform::redis::Client::Create(io.get_executor(), options);
    test_support::RunAsync(
        io,
        [](std::shared_ptr<platform::redis::Client> client,
           std::vector<std::string> payloads) -> asio::awaitable<void> {
          std::vector<platform::redis::PendingReply> replies;
          for (const std::string& payload : payloads) {
            replies.push_back(client->Submit({"PUBLISH", kCandleChannel, payload}));
          }
          for (auto& reply : replies) co_await reply.Wait();
        }(client, payloads));
    client->Close();
  }

  fs::path dir_;
  RedisServer upstream_;
  RedisServer local_;
  SyncRedis up_{upstream_.address()};
  SyncRedis local_cli_{local_.address()};
  HttpSink sink_;
  std::unique_ptr<ChildProcess> vorka_;
};

// Minute i of a feed with wicks: it opens and closes apart and trades beyond
// both. Its first update, sent before the final one, closes half-way with
// narrower wicks; only the final one says it is confirmed.
Minute Wicked(int i, bool final, const std::string& base, const std::string& quote) {
  const double open = 100 + i * 7 % 11;
  const double close = final ? 100 + (i * 5 % 13) * 0.5 : (open + 100 + (i * 5 % 13) * 0.5) / 2;
  const double wick = final ? 1 : 0.5;
  return {PriceText(open),
          PriceText(std::max(open, close) + wick + (final ? (i % 4) * 0.25 : 0)),
          PriceText(std::min(open, close) - wick - (final ? (i % 3) * 0.5 : 0)),
          PriceText(close),
          base,
          quote,
          final ? "1" : "0"};
}

// Each period's soft candle, stored and shipped, is the conventional candle of
// its one-minute candles: the first one's open, the highest high, the lowest
// low, the last close, and their volumes summed as decimals; it says it is
// final only once the minute that ends it is.
TEST_F(SoftCandleFeedTest, SoftCandlesAreTheConventionalCandlesOfTheirPeriods) {
  // Per 5m period, volumes whose float sums carry binary noise; each period's
  // quote volumes are the next period's base volumes.
  const std::vector<std::vector<std::string>> volumes = {
      {"0.1", "0.2", "0.1", "0.2", "0.1"},
      {"105", "0.3", "0.05", "0.002", "0.0004"},
      {"0.00000001", "0.12345678", "1.00000009", "0.5", "0.37654312"},
      {"61491437.88", "0.002350005", "0.1", "0.2", "0.3"},
      {"199022.43", "0.002", "0.0006", "0.00009", "0.000006"},
      {"1.1", "2.2", "3.3", "4.4", "5.5"}};
  const auto base = [&](int i) { return volumes[i / 5][i % 5]; };
  const auto quote = [&](int i) { return volumes[(i / 5 + 1) % 6][i % 5]; };
  struct Period {
    const char* name;
    int minutes;
    std::vector<std::string> base_sums, quote_sums;  // exact, one per period of the half hour
  };
  const Period periods[] = {
      {"5m",
       5,
       {"0.7", "105.3524", "2", "61491438.482350005", "199022.432696", "16.5"},
       {"105.3524", "2", "61491438.482350005", "199022.432696", "16.5", "0.7"}},
      {"15m", 15, {"108.0524", "61690477.415046005"}, {"61491545.834750005", "199039.632696"}}};

  std::size_t shipped = 0;
  for (int i = 0; i < 30; ++i) {
    for (const bool final : {false, true}) {
      Publish(kCandleChannel,
              CandleJson("WICK", kT0 + i * kMinute, Wicked(i, final, base(i), quote(i))));
      shipped += kSegments;
      ASSERT_TRUE(ShippedReach("WICK", shipped)) << i << vorka_->Stderr();
      for (const Period& period : periods) {
        const int first = i / period.minutes * period.minutes;
        const bool ends_confirmed = final && i == first + period.minutes - 1;
        const boost::json::object stored = Stored("WICK", period.name, kT0 + first * kMinute);
        EXPECT_EQ(stored.at("Data").as_array().at(8).as_string(), ends_confirmed ? "1" : "0")
            << period.name << " after minute " << i << (final ? " confirmed" : "");
      }
    }
  }

  // The last soft candle shipped for each period, by its identity.
  std::map<std::string, boost::json::object> last_shipped;
  for (auto& record : Shipped("WICK")) {
    last_shipped[std::string(record.at("_id").as_string())] = std::move(record);
  }
  for (const Period& period : periods) {
    for (int first = 0, k = 0; first < 30; first += period.minutes, ++k) {
      SCOPED_TRACE(std::string(period.name) + " from minute " + std::to_string(first));
      const int last = first + period.minutes - 1;
      std::vector<std::string> want = {std::to_string(kT0 + first * kMinute),
                                       Wicked(first, true, "", "").open,
                                       "",
                                       "",
                                       Wicked(last, true, "", "").close,
                                       period.base_sums[k],
                                       period.quote_sums[k],
                                       "0",
                                       "1"};
      double high = 0, low = 1e9;
      for (int i = first; i <= last; ++i) {
        high = std::max(high, std::stod(Wicked(i, true, "", "").high));
        low = std::min(low, std::stod(Wicked(i, true, "", "").low));
      }
      want[2] = PriceText(high);
      want[3] = PriceText(low);
      const boost::json::object stored = Stored("WICK", period.name, kT0 + first * kMinute);
      std::vector<std::string> data;
      for (const auto& element : stored.at("Data").as_array()) {
        data.emplace_back(element.as_string());
      }
      EXPECT_EQ(data, want);

      const auto ship =
          last_shipped.find(core::HashString("WICK" + std::string(period.name) + want[0]));
      ASSERT_NE(ship, last_shipped.end());
      const boost::json::object* shipped_candle = &ship->second;
      for (const boost::json::object* candle : {&stored, shipped_candle}) {
        EXPECT_EQ(candle->at("open").to_number<double>(), std::stod(want[1]));
        EXPECT_EQ(candle->at("high").to_number<double>(), high);
        EXPECT_EQ(candle->at("low").to_number<double>(), low);
        EXPECT_EQ(candle->at("close").to_number<double>(), std::stod(want[4]));
        EXPECT_EQ(candle->at("volCcy").to_number<double>(), std::stod(want[6]));
      }
    }
  }
}

TEST_F(SoftCandleFeedTest, BurstOfMinutesGivesTheSoftCandlesOfMinutesOneAtATime) {
  const auto minute = [](const std::string& inst, int i) {
    return CandleJson(inst, kT0 + i * kMinute,
                      Wicked(i, true, std::to_string(i + 1), std::to_string(10 * (i + 1))));
  };
  std::vector<std::string> burst;
  for (int i = 0; i < 30; ++i) burst.push_back(minute("BURST", i));
  PublishInOneWrite(burst);
  ASSERT_TRUE(ShippedReach("BURST", 30 * kSegments)) << vorka_->Stderr();

  for (int i = 0; i < 30; ++i) {
    Publish(kCandleChannel, minute("SEQ", i));
    ASSERT_TRUE(ShippedReach("SEQ", (i + 1) * kSegments)) << i << vorka_->Stderr();
  }
  std::this_thread::sleep_for(200ms);  // nothing more is on its way
  const std::vector<std::string> want = ShippedSorted("SEQ");
  ASSERT_EQ(want.size(), 30u * kSegments);
  EXPECT_EQ(ShippedSorted("BURST"), want);
  for (const auto& [period, minutes] :
       {std::pair{"5m", 5}, std::pair{"15m", 15}, std::pair{"1H", 60}}) {
    for (int first = 0; first < 30; first += minutes) {
      const std::int64_t start = kT0 + first * kMinute;
      EXPECT_EQ(Comparable(Stored("BURST", period, start)),
                Comparable(Stored("SEQ", period, start)))
          << period << " from minute " << first;
    }
  }
}

// Three ticker minutes, then an upstream minute with volumes 1 and 5.
TEST_F(SoftCandleFeedTest, UpstreamMinuteAfterTickerMinutesSumsOnlyKnownVolumes) {
  for (int i = 0; i < 3; ++i) {
    Publish("tickerInfo|publish",
            R"({"instID":"MIX","last":40,"ts":)" + std::to_string(kT0 + i * kMinute + 7'000) + "}");
    ASSERT_TRUE(ShippedReach("MIX", (i + 1) * kSegments)) << vorka_->Stderr();
  }
  const std::string start = std::to_string(kT0);
  const std::string ticker_only = R"([")" + start + R"(","40","40","40","40","-1","-1"])";
  for (const char* period : {"5m", "15m", "1H"}) {
    EXPECT_EQ(DataOf(Stored("MIX", period, kT0)), ticker_only) << period;
  }

  Publish(kCandleChannel, CandleJson("MIX", kT0 + 3 * kMinute, Flat("42", "42", "1", "5")));
  ASSERT_TRUE(ShippedReach("MIX", 4 * kSegments)) << vorka_->Stderr();
  const std::string mixed = R"([")" + start + R"(","40","42","40","42","1","5","0"])";
  for (const char* period : {"5m", "15m", "1H"}) {
    SCOPED_TRACE(period);
    ASSERT_TRUE(WaitUntil([&] { return DataOf(Stored("MIX", period, kT0)) == mixed; }))
        << DataOf(Stored("MIX", period, kT0)) << vorka_->Stderr();
  }
  EXPECT_EQ(vorka_->Stderr().find("price有问题"), std::string::npos) << vorka_->Stderr();
}

// The last minute of a period updated after the next period began: the
// finished 5m period takes the update and ships again; a minute two 5m periods
// back is left out of the 5m one.
TEST_F(SoftCandleFeedTest, LateMinuteStillLandsInThePeriodJustFinished) {
  const char* closes[] = {"40", "44", "40", "44", "44", "50"};
  for (int i = 0; i < 6; ++i) {
    Publish(kCandleChannel,
            CandleJson("LATE", kT0 + i * kMinute, Flat(closes[i], closes[i], "1", "10")));
    ASSERT_TRUE(ShippedReach("LATE", (i + 1) * kSegments)) << vorka_->Stderr();
  }
  // The final update of minute 4: a higher close and grown volumes.
  Publish(kCandleChannel, CandleJson("LATE", kT0 + 4 * kMinute, Flat("44", "46", "2", "20")));
  ASSERT_TRUE(ShippedReach("LATE", 7 * kSegments)) << vorka_->Stderr();
  Publish(kCandleChannel, CandleJson("LATE", kT0 + 6 * kMinute, Flat("52", "52", "1", "10")));
  ASSERT_TRUE(ShippedReach("LATE", 8 * kSegments)) << vorka_->Stderr();

  const std::string first = std::to_string(kT0);
  const std::string next = std::to_string(kT0 + 5 * kMinute);
  const std::string finished = R"([")" + first + R"(","40","46","40","46","6","60","0"])";
  ASSERT_TRUE(WaitUntil([&] { return DataOf(Stored("LATE", "5m", kT0)) == finished; }))
      << DataOf(Stored("LATE", "5m", kT0));
  ASSERT_TRUE(WaitUntil([&] {
    return DataOf(Stored("LATE", "5m", kT0 + 5 * kMinute)) ==
           R"([")" + next + R"(","50","52","50","52","2","20","0"])";
  })) << DataOf(Stored("LATE", "5m", kT0 + 5 * kMinute));
  // The first period alone opens at 40.
  std::size_t final_close_shipped = 0;
  for (const auto& record : Shipped("LATE")) {
    final_close_shipped += record.at("period").as_string() == "5m" &&
                           record.at("open").to_number<double>() == 40 &&
                           record.at("close").to_number<double>() == 46;
  }
  EXPECT_EQ(final_close_shipped, 1u) << "the finished period's final close was not shipped";
  // The 15m period still runs: the update widens its range, its latest minute closes it.
  ASSERT_TRUE(WaitUntil([&] {
    return DataOf(Stored("LATE", "15m", kT0)) ==
           R"([")" + first + R"(","40","52","40","52","7","70","0"])";
  })) << DataOf(Stored("LATE", "15m", kT0));

  // Two 5m periods on, minute 4 is left out of the 5m segment only.
  Publish(kCandleChannel, CandleJson("LATE", kT0 + 10 * kMinute, Flat("60", "60", "1", "10")));
  ASSERT_TRUE(ShippedReach("LATE", 9 * kSegments)) << vorka_->Stderr();
  Publish(kCandleChannel, CandleJson("LATE", kT0 + 4 * kMinute, Flat("44", "30", "3", "30")));
  ASSERT_TRUE(ShippedReach("LATE", 9 * kSegments + 2)) << vorka_->Stderr();
  const std::string third = std::to_string(kT0 + 10 * kMinute);
  ASSERT_TRUE(WaitUntil([&] {
    return vorka_->Stderr().find("is older than the period " + third + " of LATE|5m|candleData") !=
           std::string::npos;
  })) << vorka_->Stderr();
  std::this_thread::sleep_for(200ms);  // nothing more is on its way
  EXPECT_EQ(Shipped("LATE").size(), 9u * kSegments + 2);
  EXPECT_EQ(DataOf(Stored("LATE", "5m", kT0)), finished);
}

}  // namespace
