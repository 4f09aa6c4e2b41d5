// Floats from upstream reach the store and the collector as the same text.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/http_sink.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Eventually;

// 17 significant digits that Boost.JSON 1.81 alone reads one unit off.
TEST(ExactNumbers, UpstreamFloatsAreStoredAndShippedAsReceived) {
  // Locals are destroyed in reverse order, so the child process declared further down goes before
  // the sink and both servers it talks to.
  test_support::RedisServer upstream, local;
  test_support::SyncRedis up(upstream.address()), store(local.address());
  test_support::HttpSink sink;
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("vorka-exact-" + std::to_string(::getpid()));
  fs::create_directories(dir / "configs");
  std::ofstream(dir / "configs" / "basicConfig.json")
      << R"({"e2eEnv": {"focusList": ["BTC-USDT"]}})";
  test_support::ChildProcess vorka(
      VORKA_BINARY,
      {{"APP_ENV", "e2eEnv"},
       {"REDIS_URL", local.address()},
       {"VORKA_UPSTREAM_REDIS_LIST", "up"},
       {"VORKA_UPSTREAM_REDIS_up_URL", upstream.address()},
       {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
       {"VORKA_ACCEPTMAX", "true"},
       {"VORKA_ACCEPTTICKER", "true"},
       {"BRANO_FluentBitUrl", sink.address()}},
      dir.string(),
      {"VORKA_ACCEPTCANDLE", "VORKA_ACCEPTSERIES", "VORKA_TICKERTOCANDLE", "VORKA_MAKESERIES",
       "VORKA_MAKEMAX", "VORKA_MAKESOFTCANDLE", "HOSTNAME"});
  // Redis pub/sub keeps nothing for late subscribers, so a record published before the binary
  // listens would be lost. NUMSUB answers with the channel name followed by its subscriber count,
  // which is why element 1 is read.
  for (const char* channel : {"allMaxes|publish", "tickerInfo|publish"}) {
    ASSERT_TRUE(Eventually([&] {
      return up.Command({"PUBSUB", "NUMSUB", channel}).elements.at(1).integer >= 1;
    })) << channel
        << vorka.Stderr();
  }

  // The same float is sent as a plain field and inside an array, so both ways of reading it are
  // covered.
  up.Command({"PUBLISH", "allMaxes|publish",
              R"({"instID":"BTC-USDT","period":"1m","ts":1700000000000,)"
              R"("avgVal":128425.99977301765,"count":7,)"
              R"("data":[1700000000000,128425.99977301765],"from":"\"up\""})"});
  up.Command({"PUBLISH", "tickerInfo|publish",
              R"({"instID":"BTC-USDT","last":124112.31511457039,"ts":1700000000000})"});

  // A wait that runs out is not reported here: the text stays empty and the searches below fail on
  // it.
  const auto stored = [&](const std::string& key) {
    std::string text;
    Eventually([&] { return !(text = store.Command({"GET", key}).str).empty(); });
    return text;
  };
  // The key is built from the record's own fields: count 7 gives ma7, period 1m gives candle1m,
  // then instrument and ts.
  const std::string ma = stored("ma7|candle1m|BTC-USDT|ts:1700000000000");
  // The closing bracket, like the comma in the patterns below, fixes where the number ends, so
  // extra digits would not match.
  EXPECT_NE(ma.find(R"("data":[1700000000000,128425.99977301765],)"), std::string::npos) << ma;
  EXPECT_NE(ma.find(R"("avgVal":128425.99977301765,)"), std::string::npos) << ma;
  const std::string ticker = stored("BTC-USDT|tickerInfo");
  EXPECT_NE(ticker.find(R"("last":124112.31511457039,)"), std::string::npos) << ticker;

  ASSERT_TRUE(sink.WaitForRequests(1, 10s)) << vorka.Stderr();
  EXPECT_EQ(sink.Requests()[0].target, "/gorvane.log.maX.1m");
  const std::string shipped = sink.Requests()[0].body;
  EXPECT_NE(shipped.find(R"("avgVal":128425.99977301765,)"), std::string::npos) << shipped;
  fs::remove_all(dir);
}

}  // namespace
