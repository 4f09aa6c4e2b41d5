// The binary ships soft candles to the collector: an upstream redis-server, a
// local one and the in-process collector sink.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/util.h"
#include "support/child_process.h"
#include "support/http_sink.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::redis::Reply;
using test_support::ChildProcess;
using test_support::HttpSink;
using test_support::RedisServer;
using test_support::SyncRedis;

constexpr const char* kCandleChannel = "allCandles|publish";

// Only the minute and `from` vary, so a difference in what gets shipped comes down to `from`.
std::string CandleJson(std::int64_t ts, const std::string& from) {
  return R"({"instID":"BTC-USDT","period":"1m","Data":[")" + std::to_string(ts) +
         R"(","10","11","9","10.5","2","20","0","1"],"from":")" + from + R"("})";
}

// Publishes four candles of successive minutes and expects the two whose `from` starts with "soft"
// to reach the sink, each in its own POST. The identities in the bodies tell which minutes were
// shipped.
TEST(ShipTest, SoftCandleIsPostedToTheCollectorUnderItsPeriodsTag) {
  const fs::path dir = fs::temp_directory_path() / ("vorka-ship-" + std::to_string(::getpid()));
  fs::create_directories(dir / "configs");
  std::ofstream(dir / "configs" / "basicConfig.json")
      << R"({"e2eEnv": {"focusList": ["BTC-USDT"]}})";
  RedisServer upstream;
  RedisServer local;
  HttpSink sink;
  SyncRedis up(upstream.address());
  // Declared after both servers and the sink, so it is destroyed before them and they outlive it.
  ChildProcess vorka(VORKA_BINARY,
                     {{"APP_ENV", "e2eEnv"},
                      {"REDIS_URL", local.address()},
                      {"VORKA_UPSTREAM_REDIS_LIST", "up"},
                      {"VORKA_UPSTREAM_REDIS_up_URL", upstream.address()},
                      {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
                      {"VORKA_ACCEPTCANDLE", "true"},
                      {"VORKA_SAVECANDLE", "true"},
                      {"BRANO_FluentBitUrl", sink.address()}},
                     dir.string(),
                     {"VORKA_ACCEPTTICKER", "VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES",
                      "VORKA_MAKESERIES", "VORKA_MAKEMAX", "VORKA_MAKESOFTCANDLE"});

  // Publishing has to wait for the subscription, since a message without a subscriber is lost.
  // Past the deadline the assertion ends the test and prints the service's stderr.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const Reply reply = up.Command({"PUBSUB", "NUMSUB", kCandleChannel});
    if (reply.elements.size() == 2 && reply.elements[1].integer >= 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << vorka.Stderr();
    std::this_thread::sleep_for(20ms);
  }
  // Two near misses go first: "sof" is one letter short of the prefix, and "e2e|soft" holds it,
  // but not at the start.
  up.Command({"PUBLISH", kCandleChannel, CandleJson(1700000000000, "sof")});
  up.Command({"PUBLISH", kCandleChannel, CandleJson(1700000060000, "e2e|soft")});
  up.Command({"PUBLISH", kCandleChannel, CandleJson(1700000120000, "soft|BTC-USDT|1m")});
  up.Command({"PUBLISH", kCandleChannel, CandleJson(1700000180000, "soft")});

  // Candles go to the write-log queue in the order they were saved, so a
  // wrongly shipped one would be among the first two requests.
  ASSERT_TRUE(sink.WaitForRequests(2, 10s)) << vorka.Stderr();
  const auto requests = sink.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> ids;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/gorvane.log.candle.1m");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    // The opening {"_id":" takes 8 characters and the closing quote one, so 32 leave room for an
    // identity of 23; another length would need another cut. A set makes the order of arrival
    // irrelevant, while the same candle posted twice would leave one entry and fail the
    // comparison.
    ids.insert(request.body.substr(0, 32));
  }
  // The identity hashes instrument, period and opening time joined without separators, here for
  // the third and fourth candles published.
  const std::set<std::string> expected = {
      R"({"_id":")" + core::HashString("BTC-USDT1m1700000120000") + '"',
      R"({"_id":")" + core::HashString("BTC-USDT1m1700000180000") + '"'};
  EXPECT_EQ(ids, expected) << requests[0].body;
  EXPECT_TRUE(vorka.WaitFor("start writelog: gorvane.log.candle.1m", 5s)) << vorka.Stderr();
  fs::remove_all(dir);
}

}  // namespace
