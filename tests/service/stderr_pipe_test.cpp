// Standard error is a pipe whose reader stops reading, under a steady flow with
// every feature on: the log drops what it cannot hold and never holds up the
// candles, /healthz names the stuck log, /metrics counts the dropped lines, and
// once the reader is back one line tells how many were lost.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/http_get.h"
#include "support/service_fixture.h"
#include "support/shipping_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::HttpGet;

constexpr int kInstruments = 10;
constexpr int kMinutes = 45;  // each instrument's recent minutes, re-sent in turn
constexpr auto kUnread = 30s;
constexpr std::int64_t kMinute = 60'000;
// Candles a second, all instruments together. The sanitizers' builds carry a
// tenth of it with every feature on; what is tested is that the log holds up
// none of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRate = 50;
#else
constexpr int kRate = 500;
#endif
// A long origin, which each candle's log lines repeat some seven times: the
// log passes its bound (32 MiB) within the run at either rate.
const std::string kOrigin(5000, 'o');

std::string Instrument(int i) { return "INST" + std::to_string(100 + i) + "-USDT"; }

// The value of one sample line ("name{labels} value"), or -1.
long long Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

class UnreadLogTest : public test_support::ShippingTest {
 protected:
  void SetUp() override {
    ShippingTest::SetUp();
    std::string focus;
    for (int i = 0; i < kInstruments; ++i) focus += (i ? ",\"" : "\"") + Instrument(i) + '"';
    std::ofstream(dir_ / "configs" / "basicConfig.json")
        << R"({"shipEnv": {"focusList": [)" << focus << R"(], "softCandleSegmentList": [
                {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"}]}})";
  }

  std::string Metrics() { return HttpGet(port_, "/metrics").body; }

  const int port_ = test_support::FreePort();
};

TEST_F(UnreadLogTest, SteadyFlowIsStoredWhileTheLogIsStuck) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto vorka = Start({{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)},
                      {"VORKA_MAKEMAX", "true"},
                      {"VORKA_MAKESERIES", "true"}},
                     -1, fds[1]);
  ::close(fds[1]);

  // Candle n is minute n / kInstruments % kMinutes of its instrument, in the
  // last kMinutes minutes: every minute is re-sent in turn, so the moving
  // averages and RSI find their history and the range reads keep it.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t base = now_ms / kMinute * kMinute - kMinutes * kMinute;
  std::atomic<bool> publishing = true;
  std::atomic<int> published = 0;
  std::thread publisher([&] {
    test_support::SyncRedis up(upstream_.address());
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= kUnread) break;
      const auto due = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() * kRate / 1000);
      for (; n < due; ++n) {
        const std::int64_t ts = base + (n / kInstruments % kMinutes) * kMinute;
        const std::string close = std::to_string(100 + n % 7);
        up.Command({"PUBLISH", kChannel,
                    test_support::CandleJson(Instrument(n % kInstruments), ts, "2", "20", kOrigin,
                                             close)});
        published = n + 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    publishing = false;
  });

  std::string unhealthy;
  std::set<std::string> targets;
  while (publishing) {
    const auto health = HttpGet(port_, "/healthz");
    if (health.status == 503 && health.body.starts_with("the log has not been written for ")) {
      unhealthy = health.body;
    }
    for (const auto& request : sink_.TakeRequests()) targets.insert(request.target);
    std::this_thread::sleep_for(200ms);
  }
  publisher.join();
  EXPECT_NE(unhealthy, "") << "no 503 for the stuck log";

  std::string metrics;
  EXPECT_TRUE(Eventually(
      [&] {
        metrics = Metrics();
        for (const auto& request : sink_.TakeRequests()) targets.insert(request.target);
        // Soft candles are stored as candles too.
        return Sample(metrics, "vorka_candles_stored_total") ==
               published + Sample(metrics, "vorka_soft_candles_total");
      },
      60s))
      << published << " published\n"
      << metrics;
  EXPECT_EQ(Sample(metrics, "vorka_candles_lost_total"), 0);
  EXPECT_EQ(Sample(metrics, "vorka_candles_refused_total"), 0);
  for (int i = 0; i < kInstruments; ++i) {
    EXPECT_EQ(local_cli_.Command({"ZCARD", "candle1m|" + Instrument(i) + "|sortedSet"}).integer,
              kMinutes)
        << Instrument(i);
  }
  for (const char* target :
       {"/gorvane.log.maX.1m", "/gorvane.log.rsi.1m", "/gorvane.log.candle.5m"}) {
    EXPECT_TRUE(targets.contains(target)) << target;
  }
  const long long dropped = Sample(metrics, "vorka_log_lines_dropped_total");
  EXPECT_GT(dropped, 0);
  const auto stuck = HttpGet(port_, "/healthz");
  EXPECT_EQ(stuck.status, 503);
  EXPECT_TRUE(stuck.body.starts_with("the log has not been written for ")) << stuck.body;

  // The reader comes back: the log catches up, tells of what it dropped, and
  // the service is healthy again.
  std::mutex mu;
  std::string text;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      std::lock_guard lock(mu);
      text.append(chunk, static_cast<std::size_t>(n));
    }
  });
  const auto noticed = [&] {
    static constexpr std::string_view kNotice = "level=warning msg=\"log lines dropped: ";
    std::lock_guard lock(mu);
    long long total = 0;
    for (auto at = text.find(kNotice); at != std::string::npos; at = text.find(kNotice, at + 1)) {
      total += std::stoll(text.substr(at + kNotice.size()));
    }
    return total;
  };
  EXPECT_TRUE(Eventually([&] { return noticed() > 0; }, 30s));
  EXPECT_TRUE(Eventually(
      [&] {
        metrics = Metrics();
        return noticed() == Sample(metrics, "vorka_log_lines_dropped_total");
      },
      30s))
      << noticed() << " told of\n"
      << metrics;
  EXPECT_TRUE(Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }, 30s))
      << HttpGet(port_, "/healthz").body;

  vorka->Signal(SIGTERM);
  EXPECT_EQ(vorka->WaitExit(20s), 0);
  vorka->Kill();  // should it still run; its end closes the pipe for the reader
  reader.join();
  ::close(fds[0]);
  std::lock_guard lock(mu);
  EXPECT_NE(text.find("stopping on SIGTERM"), std::string::npos);
}

}  // namespace
