/*
 * Runs the service binary as a child process between two redis-servers and judges it from outside,
 * by its subscriptions and the keys it writes. SetUp writes the configuration that Start's child
 * runs with, Publish feeds the upstream server, and Stored polls the local one. Subscribed has to
 * hold before Publish is called, because Redis pub/sub drops a message that has no subscriber.
 */
#pragma once

// The binary between two real redis-servers: a fixture that starts the
// service against an upstream and a local store and publishes upstream.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace service_test {

using namespace std::chrono_literals;

inline constexpr const char* kCandleChannel = "allCandles|publish";
inline constexpr const char* kTickerChannel = "tickerInfo|publish";
inline constexpr const char* kMaxChannel = "allMaxes|publish";

// Every value in Data is a text, not a number: ts 1700000000000 with the defaults gives
// ["1700000000000","10","11","9","10.5","2","20","0","1"]. Arguments are pasted in unescaped, so
// they must not hold quotes or backslashes.
inline std::string CandleJson(const std::string& inst, std::int64_t ts,
                              const std::string& vol = "2", const std::string& vol_ccy = "20",
                              const std::string& from = "e2e", const std::string& close = "10.5") {
  return R"({"instID":")" + inst + R"(","period":"1m","Data":[")" + std::to_string(ts) +
         R"(","10","11","9",")" + close + R"(",")" + vol + R"(",")" + vol_ccy +
         R"(","0","1"],"from":")" + from + R"("})";
}

// Polls `probe` until it holds or the time is up; a failing command counts as not yet.
template <typename Probe>
bool Eventually(Probe probe, std::chrono::milliseconds timeout = 10s) {
  const auto holds = [&] {
    try {
      return probe();
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still probes once.
  return holds();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories of tests running side by side apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("vorka-service-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "configs");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a test can call Start.
    std::ofstream(dir_ / "configs" / "basicConfig.json")
        << R"({"e2eEnv": {"focusList": ["BTC-USDT", "ETH-USDT"],
                          "softCandleSegmentList": [
                            {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"}],
                          "candleDimentions": ["1m", "5m"]},
               "demoEnv": {"focusList": ["BTC-USDT"]}})";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the service with the upstream list naming `upstream`; `env` adds or overrides.
  std::unique_ptr<test_support::ChildProcess> Start(std::map<std::string, std::string> env) {
    std::map<std::string, std::string> base = {
        {"APP_ENV", "e2eEnv"},
        {"REDIS_URL", local_.address()},
        {"VORKA_UPSTREAM_REDIS_LIST", "up"},
        {"VORKA_UPSTREAM_REDIS_up_URL", upstream_.address()},
        {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
        {"VORKA_ACCEPTCANDLE", "true"},
        {"VORKA_SAVECANDLE", "true"},
    };
    // Assignment rather than insert, so a caller's REDIS_URL replaces the one above.
    for (auto& [name, value] : env) base[name] = value;
    return std::make_unique<test_support::ChildProcess>(
        VORKA_BINARY, base, dir_.string(),
        std::vector<std::string>{"VORKA_ACCEPTTICKER", "VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES",
                                 "VORKA_TICKERTOCANDLE", "VORKA_MAKESERIES", "VORKA_MAKEMAX",
                                 "VORKA_MAKESOFTCANDLE", "HOSTNAME", "BRANO_FluentBitUrl"});
  }

  // Waits until the service listens on `channel` upstream.
  bool Subscribed(const std::string& channel) {
    return Eventually([&] {
      const platform::redis::Reply reply = up_.Command({"PUBSUB", "NUMSUB", channel});
      // NUMSUB answers with the channel's name followed by its count, hence two elements for one
      // channel.
      return reply.elements.size() == 2 && reply.elements[1].integer >= 1;
    });
  }
  void Publish(const std::string& channel, const std::string& payload) {
    up_.Command({"PUBLISH", channel, payload});
  }
  bool Stored(const std::string& key) {
    return Eventually([&] { return local_cli_.Command({"EXISTS", key}).integer == 1; });
  }

  std::filesystem::path dir_;
  // The servers stay declared above the clients: members are initialised in this order, and up_
  // and local_cli_ take their addresses from them.
  test_support::RedisServer upstream_;
  test_support::RedisServer local_;
  test_support::SyncRedis up_{upstream_.address()};
  test_support::SyncRedis local_cli_{local_.address()};
};

}  // namespace service_test
