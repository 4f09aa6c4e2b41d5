/*
 * Lets a test publish messages on one Redis and watch the service binary turn them into keys on
 * another. Both servers start while the fixture is constructed, SetUp then writes the
 * configuration file, and Start launches the binary in that directory with the two addresses in
 * its environment. A test then waits for Subscribed, publishes a payload built by the free
 * functions and polls Stored for the key. The wait has to come first, since Redis pub/sub keeps
 * nothing for a subscriber that arrives later.
 */
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace test_support {

inline constexpr const char* kCandleChannel = "allCandles|publish";
inline constexpr const char* kTickerChannel = "tickerInfo|publish";
inline constexpr const char* kMaxChannel = "allMaxes|publish";

// Two instruments in focus, soft candles of 5m and a demo environment.
inline constexpr const char* kE2eConfig = R"({"e2eEnv": {"focusList": ["BTC-USDT", "ETH-USDT"],
                                   "softCandleSegmentList": [
                                     {"startTime": "2024-01-01 00:00.000", "enabled": true,
                                      "seg": "5m"}],
                                   "candleDimentions": ["1m", "5m"]},
                        "demoEnv": {"focusList": ["BTC-USDT"]}})";

// An upstream one-minute candle opening at 10, high 11, low 9.
inline std::string CandleJson(const std::string& inst, std::int64_t ts,
                              const std::string& vol = "2", const std::string& vol_ccy = "20",
                              const std::string& from = "e2e", const std::string& close = "10.5") {
  // Data is an array of strings in the order start, open, high, low, close, vol, vol_ccy, then "0"
  // and "1". With the defaults and ts 60000 it reads
  // ["60000","10","11","9","10.5","2","20","0","1"]. The arguments go in unescaped, so they must
  // hold no quotes or backslashes.
  return R"({"instID":")" + inst + R"(","period":"1m","Data":[")" + std::to_string(ts) +
         R"(","10","11","9",")" + close + R"(",")" + vol + R"(",")" + vol_ccy +
         R"(","0","1"],"from":")" + from + R"("})";
}

// An upstream 7-period moving average of 100.
inline std::string MaXJson(const std::string& inst, const std::string& period, std::int64_t ts) {
  // Here ts is a JSON number, unlike the string in a candle's Data. The value of from carries its
  // own escaped quotes, so it decodes to "e2e" with the quote marks included.
  return R"({"instID":")" + inst + R"(","period":")" + period + R"(","ts":)" + std::to_string(ts) +
         R"(,"avgVal":100,"count":7,"from":"\"e2e\""})";
}

// An upstream ticker, last price 1.5.
inline std::string TickerJson(const std::string& inst, std::int64_t ts) {
  return R"({"instID":")" + inst + R"(","last":1.5,"ts":)" + std::to_string(ts) + "}";
}

// The service binary between two real redis-servers, run in a private working
// directory whose configs/basicConfig.json holds `config`.
class ServiceTest : public ::testing::Test {
 protected:
  // The servers are running once this returns; a server that does not answer in time throws from
  // here, before SetUp. The configuration is only kept until SetUp writes it.
  explicit ServiceTest(std::string config, RedisServerOptions local = {},
                       RedisServerOptions upstream = {})
      : upstream_(std::move(upstream)), local_(std::move(local)), config_(std::move(config)) {}

  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("vorka-service-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "configs");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Start can launch a binary that reads it.
    std::ofstream(dir_ / "configs" / "basicConfig.json") << config_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the service in the "e2eEnv" environment, saving the candles of the
  // upstream candle channel; `env` adds or overrides. Every other switch is off.
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env) {
    std::map<std::string, std::string> base = {
        {"APP_ENV", "e2eEnv"},
        {"REDIS_URL", local_.address()},
        {"VORKA_UPSTREAM_REDIS_LIST", "up"},
        {"VORKA_UPSTREAM_REDIS_up_URL", upstream_.address()},
        {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
        {"VORKA_ACCEPTCANDLE", "true"},
        {"VORKA_SAVECANDLE", "true"},
    };
    // The test's entries are applied last and win: {"VORKA_SAVECANDLE", "false"} replaces the
    // "true" above, while a new name is added.
    for (auto& [name, value] : env) base[name] = value;
    // Not the test's own environment: a service manager's (NOTIFY_SOCKET) among them.
    const std::vector<std::string> unset = {"VORKA_ACCEPTTICKER",
                                            "VORKA_ACCEPTMAX",
                                            "VORKA_ACCEPTSERIES",
                                            "VORKA_TICKERTOCANDLE",
                                            "VORKA_MAKESERIES",
                                            "VORKA_MAKEMAX",
                                            "VORKA_MAKESOFTCANDLE",
                                            "HOSTNAME",
                                            "BRANO_FluentBitUrl",
                                            "VORKA_STORE_TIMEOUT_MS",
                                            "VORKA_MAX_CANDLES_IN_PROCESS",
                                            "VORKA_MAX_MAXES_IN_PROCESS",
                                            "VORKA_MAX_TICKERS_IN_PROCESS",
                                            "VORKA_MAX_PAYLOAD_BYTES",
                                            "VORKA_METRICS_ADDR",
                                            "VORKA_THREADS",
                                            "VORKA_SHARD",
                                            "VORKA_CONFIG",
                                            "VORKA_LOCAL_REDIS_USERNAME",
                                            "VORKA_LOCAL_REDIS_PASSWORD",
                                            "VORKA_LOCAL_REDIS_DB",
                                            "VORKA_COLLECTOR_IDLE_MS",
                                            "VORKA_COLLECTOR_TLS_CA",
                                            "NOTIFY_SOCKET",
                                            "WATCHDOG_USEC",
                                            "WATCHDOG_PID",
                                            "VORKA_SUBSCRIPTION_BACKLOG_MESSAGES",
                                            "VORKA_SUBSCRIPTION_BACKLOG_BYTES",
                                            "VORKA_LOG_LEVEL"};
    return std::make_unique<ChildProcess>(VORKA_BINARY, base, dir_.string(), unset);
  }

  // Waits until the service listens on `channel` upstream.
  bool Subscribed(const std::string& channel) {
    // PUBSUB NUMSUB for one channel answers with two elements, the channel name and its subscriber
    // count. The size is checked first so that an error or an empty reply counts as not yet
    // subscribed instead of being indexed.
    return Eventually([&] {
      const platform::redis::Reply reply = up_.Command({"PUBSUB", "NUMSUB", channel});
      return reply.elements.size() == 2 && reply.elements[1].integer >= 1;
    });
  }
  void Publish(const std::string& channel, const std::string& payload) {
    // The reply, the number of subscribers reached, is dropped: a message sent before Subscribed
    // holds is lost without a sign here.
    up_.Command({"PUBLISH", channel, payload});
  }
  bool Stored(const std::string& key,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Polled because the service handles a message in its own process, some time after PUBLISH has
    // returned. EXISTS with a single key answers 1 or 0.
    return Eventually([&] { return local_cli_.Command({"EXISTS", key}).integer == 1; }, timeout);
  }

  // The order of the members matters: the two clients read the address, password and TLS settings
  // of the servers, so they must be declared after them. They are also destroyed first, while the
  // servers still run.
  std::filesystem::path dir_;
  RedisServer upstream_;
  RedisServer local_;
  SyncRedis up_{upstream_.address(), upstream_.password(), upstream_.ClientTls()};
  SyncRedis local_cli_{local_.address(), local_.password(), local_.ClientTls()};

 private:
  std::string config_;
};

}  // namespace test_support
