// A collector that accepts and never answers: each request ends at its time
// limit, the requests in flight stay bounded, and shipping resumes once the
// collector answers again.
#include <fstream>
#include <regex>
#include <string>

#include "platform/time/time.h"
#include "records/util.h"
#include "support/http_get.h"
#include "support/occurrences.h"
#include "support/redis_server.h"
#include "support/shipping_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::HttpGet;
using test_support::Occurrences;
using test_support::ShippingTest;
using test_support::SinkReply;

TEST_F(ShippingTest, SilentCollectorHoldsBoundedDescriptorsUntilTheTimeLimit) {
  sink_.SetReply(SinkReply::Hang, SinkReply::Hang);
  auto vorka = Start({{"VORKA_SHIP_TIMEOUT_MS", "500"}, {"VORKA_SHIP_IN_FLIGHT", "3"}});
  for (int i = 0; i < 40; ++i) {
    PublishMinute(i);
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(Eventually([&] { return StoredMinutes() == 40; })) << vorka->Stderr();
  ASSERT_TRUE(vorka->WaitFor("read response: i/o timeout", 10s)) << vorka->Stderr();
  // Every record has gone out in a request that hangs, so none is left for an
  // answered request whose connection would then stay open for reuse.
  ASSERT_TRUE(Eventually([&] {
    std::size_t sent = 0;
    for (const auto& request : sink_.Requests()) sent += Occurrences(request.body, "\"_id\"");
    return sent >= 40;
  })) << vorka->Stderr();
  EXPECT_LE(sink_.PeakOpenConnections(), 3);
  EXPECT_GE(sink_.Requests().size(), 3u);

  sink_.SetReply(SinkReply::Collector, SinkReply::Collector);
  // Requests that hung end at the limit and close their connections (later
  // ones, answered now, may keep theirs alive).
  EXPECT_TRUE(Eventually([&] { return sink_.UnansweredConnections() == 0; }, 5s));
  PublishMinute(40);
  const std::string newest = core::HashString("BTC-USDT5m" + std::to_string(kStart + 40 * 60000));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [target, record] : sink_.Records()) {
      if (record.find(newest) != std::string::npos) {
        return target == "/gorvane.log.candle.5m";
      }
    }
    return false;
  })) << sink_.Records().size()
      << " records, last: " << (sink_.Records().empty() ? "" : sink_.Records().back().second);
  EXPECT_LE(sink_.PeakOpenConnections(), 3);
  EXPECT_EQ(vorka->Stderr().find("operation canceled"), std::string::npos);
}

}  // namespace

// Many instruments with storing, indicators, soft candles and shipping on:
// each one-minute candle brings a soft candle, moving averages, RSIs and
// their shipments.
class HungCollectorTest : public ShippingTest {
 protected:
  static constexpr int kInstruments = 120;
  // Enough for every indicator (RSI 14 needs 28), all within the 49 periods they read.
  static constexpr int kMinutes = 30;
  static constexpr auto kGap = 2ms;  // 500 candles/s

  void SetUp() override {
    ShippingTest::SetUp();
    std::string focus;
    for (int i = 0; i < kInstruments; ++i) focus += (i ? ",\"" : "\"") + Inst(i) + "\"";
    std::ofstream(dir_ / "configs" / "basicConfig.json")
        << R"({"shipEnv": {"focusList": [)" << focus << R"(], "softCandleSegmentList": [
                {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"}]}})";
  }

  static std::string Inst(int i) { return "INST" + std::to_string(i); }
  static std::string Candle(int inst, std::int64_t ts, const std::string& close) {
    return R"({"instID":")" + Inst(inst) + R"(","period":"1m","Data":[")" + std::to_string(ts) +
           R"(","10","20","5",")" + close + R"(","2","20","0","1"],"from":"e2e"})";
  }

  // In one command, so that polling costs the busy store little.
  std::int64_t StoredOneMinuteCandles() {
    std::vector<std::string> command = {
        "EVAL",
        "local n = 0 for _, k in ipairs(KEYS) do n = n + redis.call('ZCARD', k) end return n",
        std::to_string(kInstruments)};
    for (int i = 0; i < kInstruments; ++i) command.push_back("candle1m|" + Inst(i) + "|sortedSet");
    return local_cli_.Command(command).integer;
  }

  // The records dropped, by the summary lines of the log (those written out
  // whole) and by the metric.
  static std::int64_t DroppedInTheLog(const std::string& log) {
    static const std::regex line(
        R"(shipping queue full at \d+ records: (\d+) records of \S+ dropped in the last 10 s, )"
        R"(\d+ in all)");
    std::int64_t dropped = 0;
    const std::string marker = "shipping queue full at ";
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      const auto end = log.find('\n', at);
      if (end == std::string::npos) break;
      std::smatch match;
      const std::string text = log.substr(at, end - at);
      if (std::regex_search(text, match, line)) dropped += std::stoll(match[1]);
    }
    return dropped;
  }
  std::int64_t DroppedInTheMetric() {
    return MetricSum(R"(vorka_shipments_dropped_total\{[^}]*\})");
  }

  // The sum of the samples of /metrics whose series matches `series`.
  std::int64_t MetricSum(const std::string& series) {
    const std::regex sample("\n" + series + " (\\d+)");
    const std::string text = HttpGet(metrics_port_, "/metrics").body;
    std::int64_t sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), sample), end; it != end; ++it) {
      sum += std::stoll((*it)[1]);
    }
    return sum;
  }

  const int metrics_port_ = test_support::FreePort();
};

// Shipping is an output: a collector that accepts and never answers costs the
// records its queues cannot hold, never a candle. The drops are summed up in
// the log and counted in the metric alike, health names shipping while it is
// stuck, and everything is well again once the collector answers.
TEST_F(HungCollectorTest, ShippingDropsRecordsAndEveryCandleIsStored) {
  sink_.SetReply(SinkReply::Hang, SinkReply::Hang);
  auto vorka = Start({{"VORKA_MAKEMAX", "true"},
                      {"VORKA_THREADS", "4"},
                      // The queues are full within a second and take few
                      // records into requests; the soft candles alone then
                      // pass the cap on candles in process, which a fan-out
                      // waiting on shipping would hold for good, as a request
                      // that hangs is never ended by its time limit here.
                      {"VORKA_SHIP_QUEUE_RECORDS", "300"},
                      {"VORKA_SHIP_IN_FLIGHT", "3"},
                      {"VORKA_MAX_CANDLES_IN_PROCESS", "2000"},
                      {"VORKA_SHIP_TIMEOUT_MS", "600000"},
                      {"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)}});
  const std::int64_t now = platform::time::Now().UnixMillis() / 60'000 * 60'000;
  const auto minute = [now](int m) { return now - (kMinutes - 1 - m) * 60'000; };
  const auto start = std::chrono::steady_clock::now();
  int published = 0;
  for (int m = 0; m < kMinutes; ++m) {
    for (int i = 0; i < kInstruments; ++i) {
      std::this_thread::sleep_until(start + published * kGap);
      up_.Command({"PUBLISH", kChannel, Candle(i, minute(m), std::to_string(10 + m % 7))});
      ++published;
    }
  }
  ASSERT_TRUE(Eventually([&] { return StoredOneMinuteCandles() == published; }, 60s))
      << StoredOneMinuteCandles() << " of " << published << " stored";
  test_support::HttpGot health;
  EXPECT_TRUE(Eventually([&] {
    health = HttpGet(metrics_port_, "/healthz");
    return health.status == 503;
  })) << health.status;
  EXPECT_EQ(health.body.rfind("shipping to the collector stuck for ", 0), 0u) << health.body;
  EXPECT_GT(DroppedInTheMetric(), 0);

  // The collector comes back: the connections it held unanswered close and
  // the queued records go out, then new ones find room again.
  sink_.SetReply(SinkReply::Collector, SinkReply::Collector);
  sink_.DropIdleConnections();
  EXPECT_TRUE(Eventually([&] { return MetricSum("vorka_shipments_waiting") == 0; }, 30s));
  sink_.TakeRequests();  // what came so far, hung requests included
  for (int i = 0; i < kInstruments; ++i) {
    up_.Command({"PUBLISH", kChannel, Candle(i, minute(kMinutes - 1), "12.25")});
  }
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& [target, record] : sink_.Records()) {
          if (record.find(R"("close":12.25)") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << sink_.Records().size() << " records";
  EXPECT_TRUE(Eventually([&] { return HttpGet(metrics_port_, "/healthz").status == 200; }, 30s))
      << HttpGet(metrics_port_, "/healthz").body;
  // The last summary comes at the end of its interval.
  std::int64_t in_log = 0, in_metric = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        in_metric = DroppedInTheMetric();
        in_log = DroppedInTheLog(vorka->Stderr());
        return in_log == in_metric;
      },
      30s))
      << in_log << " dropped in the log, " << in_metric << " in the metric";
}
