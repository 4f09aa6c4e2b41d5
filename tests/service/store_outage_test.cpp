// The binary under a steady candle flow while its local store stalls: every
// candle read is either stored (key and sorted-set member) or logged as lost
// with its key, and no member points at a missing key.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::RedisServer;
using test_support::SyncRedis;

constexpr const char* kChannel = "allCandles|publish";
constexpr const char* kSet = "candle1m|BTC-USDT|sortedSet";
constexpr std::int64_t kStart = 1700000000000;

std::string Key(int i) { return "candle1m|BTC-USDT|ts:" + std::to_string(kStart + i * 60000); }

std::string CandleJson(int i) {
  return R"({"instID":"BTC-USDT","period":"1m","Data":[")" + std::to_string(kStart + i * 60000) +
         R"(","10","11","9","10.5","2","20","0","1"],"from":"outage"})";
}

struct Losses {
  std::set<std::string> keys;  // every key named by a loss line
  std::set<std::string> zadd;  // those whose last command, ZADD, failed
  int lines = 0;
};

Losses LossLines(const std::string& log) {
  static const std::regex kLost(R"((candle|sample) lost: (candle1m\|BTC-USDT\|ts:[0-9]+) )");
  static const std::regex kZadd(R"(add to redis:[^\n]* (candle1m\|BTC-USDT\|ts:[0-9]+)\")");
  Losses out;
  for (std::sregex_iterator it(log.begin(), log.end(), kLost), end; it != end; ++it, ++out.lines) {
    out.keys.insert((*it)[2]);
  }
  for (std::sregex_iterator it(log.begin(), log.end(), kZadd), end; it != end; ++it, ++out.lines) {
    out.keys.insert((*it)[1]);
    out.zadd.insert((*it)[1]);
  }
  return out;
}

TEST(StoreOutageTest, PausedStoreUnderSteadyFlowLosesOnlyWhatItLogs) {
  const fs::path dir = fs::temp_directory_path() / ("vorka-outage-" + std::to_string(::getpid()));
  fs::create_directories(dir / "configs");
  std::ofstream(dir / "configs" / "basicConfig.json")
      << R"({"e2eEnv": {"focusList": ["BTC-USDT"]}})";
  RedisServer upstream;
  RedisServer local;
  SyncRedis up(upstream.address());
  ChildProcess vorka(VORKA_BINARY,
                     {{"APP_ENV", "e2eEnv"},
                      {"REDIS_URL", local.address()},
                      {"VORKA_UPSTREAM_REDIS_LIST", "up"},
                      {"VORKA_UPSTREAM_REDIS_up_URL", upstream.address()},
                      {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
                      {"VORKA_ACCEPTCANDLE", "true"},
                      {"VORKA_SAVECANDLE", "true"},
                      {"VORKA_STORE_TIMEOUT_MS", "1000"}},
                     dir.string(),
                     {"VORKA_ACCEPTTICKER", "VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES",
                      "VORKA_TICKERTOCANDLE", "VORKA_MAKESERIES", "VORKA_MAKEMAX",
                      "VORKA_MAKESOFTCANDLE", "VORKA_MAX_CANDLES_IN_PROCESS"});
  ASSERT_TRUE(vorka.WaitFor("vorka started", 20s)) << vorka.Stderr();
  const auto subscribed = [&] {
    const auto reply = up.Command({"PUBSUB", "NUMSUB", kChannel});
    return reply.elements.size() == 2 && reply.elements[1].integer >= 1;
  };
  for (int i = 0; i < 500 && !subscribed(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(subscribed()) << vorka.Stderr();

  // About 400 candles a second; the store stalls for about 3 s in the middle,
  // three times the commands' time limit.
  constexpr int kCandles = 2400;
  for (int i = 0; i < kCandles; ++i) {
    if (i == 400) local.Pause();
    if (i == 1600) local.Resume();
    up.Command({"PUBLISH", kChannel, CandleJson(i)});
    std::this_thread::sleep_for(2500us);
  }
  local.Resume();

  SyncRedis store(local.address());
  std::set<std::string> present;
  Losses losses;
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(500ms);
    present.clear();
    for (int i = 0; i < kCandles; ++i) {
      if (store.Command({"EXISTS", Key(i)}).integer == 1 &&
          store.Command({"ZSCORE", kSet, Key(i)}).type != platform::redis::Reply::Type::Nil) {
        present.insert(Key(i));
      }
    }
    losses = LossLines(vorka.Stderr());
  } while (present.size() + losses.keys.size() < static_cast<std::size_t>(kCandles) &&
           std::chrono::steady_clock::now() < until);

  std::size_t unaccounted = 0;
  for (int i = 0; i < kCandles; ++i) {
    if (!present.contains(Key(i)) && !losses.keys.contains(Key(i))) ++unaccounted;
  }
  EXPECT_EQ(unaccounted, 0u) << "candles lost without a line";
  EXPECT_GT(losses.keys.size(), 0u) << "the stall should have cost candles";
  EXPECT_EQ(losses.lines, static_cast<int>(losses.keys.size())) << "one line per lost candle";
  // A ZADD that timed out may still be applied by a store that was only
  // stalled; nothing else that was logged as lost may be found stored.
  for (const auto& key : losses.keys) {
    if (present.contains(key)) {
      EXPECT_TRUE(losses.zadd.contains(key)) << key;
    }
  }
  const auto members = store.Command({"ZRANGE", kSet, "0", "-1"});
  for (const auto& member : members.elements) {
    EXPECT_EQ(store.Command({"EXISTS", member.str}).integer, 1) << "dangling member " << member.str;
  }
  std::cout << "stored " << present.size() << ", logged lost " << losses.keys.size() << " of "
            << kCandles << "\n";
  fs::remove_all(dir);
}

}  // namespace
