#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "support/eventually.h"
#include "support/http_get.h"
#include "support/idle_connections.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;

using test_support::HttpGet;

class MetricsEndpointTest : public test_support::ServiceTest {
 protected:
  MetricsEndpointTest() : ServiceTest(test_support::kE2eConfig) {}

  // The value of one sample line ("name{labels} value"), or -1.
  static long long Sample(const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + series.size() + 2));
  }

  // promtool's verdict on `text`: empty when it finds nothing wrong.
  std::string PromtoolProblems(const std::string& text) {
    const auto file = dir_ / "metrics.txt";
    std::ofstream(file) << text;
    const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "promtool could not be run";
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    const int status = ::pclose(pipe);
    return status == 0 ? "" : "status " + std::to_string(status) + ": " + out;
  }

  const int port_ = test_support::FreePort();
};

TEST_F(MetricsEndpointTest, CountsWhatWasReceivedAndStoredAndReportsHealth) {
  auto vorka = Start({{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(Subscribed(test_support::kCandleChannel)) << vorka->Stderr();
  ASSERT_TRUE(test_support::Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }))
      << vorka->Stderr();

  constexpr std::int64_t kStart = 1'700'000'040'000;
  constexpr int kCandles = 5;
  for (int i = 0; i < kCandles; ++i) {
    Publish(test_support::kCandleChannel, test_support::CandleJson("BTC-USDT", kStart + i * 60000));
  }
  Publish(test_support::kCandleChannel, test_support::CandleJson("BTC-USDT", kStart, "0", "0"));
  Publish(test_support::kCandleChannel, std::string(70 * 1024, 'x'));
  // Every candle indexed: its SET, GETSET, EXPIRE and ZADD are done.
  ASSERT_TRUE(test_support::Eventually([&] {
    return local_cli_.Command({"ZCARD", "candle1m|BTC-USDT|sortedSet"}).integer == kCandles;
  })) << vorka->Stderr();

  std::string text;
  ASSERT_TRUE(test_support::Eventually([&] {
    text = HttpGet(port_, "/metrics").body;
    return Sample(text, "vorka_candles_stored_total") == kCandles &&
           Sample(text, "vorka_candles_refused_total") == 1;
  })) << text;
  EXPECT_EQ(Sample(text, R"(vorka_messages_received_total{channel="allCandles|publish"})"),
            kCandles + 2);
  EXPECT_EQ(Sample(text, R"(vorka_payloads_refused_total{reason="too_large"})"), 1);
  EXPECT_EQ(Sample(text, "vorka_candles_lost_total"), 0);
  EXPECT_GE(Sample(text, R"(vorka_store_commands_total{store="local"})"), 4 * kCandles);
  EXPECT_EQ(Sample(text, R"(vorka_subscription_up{channel="allCandles|publish"})"), 1);
  EXPECT_EQ(PromtoolProblems(text), "");

  local_.Stop();
  const auto down = HttpGet(port_, "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("local store"), std::string::npos) << down.body;
  EXPECT_EQ(HttpGet(port_, "/nothing").status, 404);

  // A health probe still waiting for the store is no work a stop waits for.
  vorka->Signal(SIGTERM);
  EXPECT_EQ(vorka->WaitExit(10s), std::optional<int>(0));
  EXPECT_NE(vorka->Stderr().find("stopped: the work in hand is done"), std::string::npos)
      << vorka->Stderr();
}

TEST_F(MetricsEndpointTest, HealthAnswersWhileIdleConnectionsFloodTheEndpoint) {
  constexpr std::size_t kIdle = 1'000;
  ASSERT_TRUE(test_support::RaiseOpenFileLimit(kIdle + 200));
  auto vorka = Start({{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(test_support::Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }))
      << vorka->Stderr();
  test_support::IdleConnections idle(static_cast<unsigned short>(port_), kIdle);
  // At once, not after the idle ones time out.
  EXPECT_EQ(HttpGet(port_, "/healthz").status, 200);
  EXPECT_TRUE(test_support::Eventually([&] { return idle.StillOpen() == 0; })) << idle.StillOpen();
}

}  // namespace
