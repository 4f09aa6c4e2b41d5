/*
 * Runs the binary with candles coming in from an upstream Redis, a local Redis as its store and an
 * HTTP sink as the place it ships to. SetUp must write the configuration before Start, which
 * returns only after the service has subscribed or the wait has run out. From then on
 * PublishMinute feeds it one candle at a time, and a test follows progress through StoredMinutes
 * or the sink, usually inside Eventually.
 */
#pragma once

// The binary between two real redis-servers and the collector stand-in, with
// soft candles on, so that every one-minute candle brings a shipment.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/http_sink.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace test_support {

class ShippingTest : public ::testing::Test {
 protected:
  static constexpr const char* kChannel = "allCandles|publish";
  // Also a multiple of five minutes (300000 ms), so minutes 0 to 4 fall into one 5m segment and
  // minute 5 opens the next.
  static constexpr std::int64_t kStart = 1735689600000;  // 2025-01-01, after the segments start

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorka-ship-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "configs");
    std::ofstream(dir_ / "configs" / "basicConfig.json")
        << R"({"shipEnv": {"focusList": ["BTC-USDT"], "softCandleSegmentList": [
                {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"}]}})";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env, int stdout_fd = -1,
                                      int stderr_fd = -1) {
    std::map<std::string, std::string> base = {
        {"APP_ENV", "shipEnv"},
        {"REDIS_URL", local_.address()},
        {"VORKA_UPSTREAM_REDIS_LIST", "up"},
        {"VORKA_UPSTREAM_REDIS_up_URL", upstream_.address()},
        {"VORKA_UPSTREAM_REDIS_up_INDEX", "0"},
        {"VORKA_ACCEPTCANDLE", "true"},
        {"VORKA_SAVECANDLE", "true"},
        {"VORKA_MAKESOFTCANDLE", "true"},
        {"BRANO_FluentBitUrl", sink_.address()},
    };
    for (auto& [name, value] : env) base[name] = value;
    auto child = std::make_unique<ChildProcess>(
        VORKA_BINARY, base, dir_.string(),
        std::vector<std::string>{"VORKA_ACCEPTTICKER", "VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES",
                                 "VORKA_MAKESERIES", "VORKA_MAKEMAX"},
        stdout_fd, stderr_fd);
    // EXPECT rather than ASSERT, as this function returns a value: on a timeout the test is marked
    // failed with the child's error output, yet still gets the child and goes on.
    EXPECT_TRUE(Eventually([&] {
      const auto reply = up_.Command({"PUBSUB", "NUMSUB", kChannel});
      return reply.elements.size() == 2 && reply.elements[1].integer >= 1;
    })) << child->Stderr();
    return child;
  }

  // The one-minute candle of minute `i` after kStart.
  static std::string MinuteCandle(int i) {
    // Minute 2 gives 1735689600000 + 120000 = 1735689720000.
    const std::string ts = std::to_string(kStart + i * 60000);
    return R"({"instID":"BTC-USDT","period":"1m","Data":[")" + ts +
           R"(","10","11","9","10.5","2","20","0","1"],"from":"e2e"})";
  }
  void PublishMinute(int i) { up_.Command({"PUBLISH", kChannel, MinuteCandle(i)}); }

  std::int64_t StoredMinutes() {
    // ZCARD answers 0 while the sorted set does not exist, so this can be polled before the first
    // candle is stored.
    return local_cli_.Command({"ZCARD", "candle1m|BTC-USDT|sortedSet"}).integer;
  }

  template <typename Probe>
  static bool Eventually(Probe probe,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      try {
        // A probe that throws counts as not yet true, so one that meets a refused connection or an
        // incomplete answer is tried again after 20 ms. The deadline is checked only between
        // probes; a slow probe can overrun it.
        if (probe()) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path dir_;
  RedisServer upstream_;
  RedisServer local_;
  HttpSink sink_;
  // Address only: both servers run with default options, thus without password or TLS. Declared
  // after the servers whose addresses they take.
  SyncRedis up_{upstream_.address()};
  SyncRedis local_cli_{local_.address()};
};

}  // namespace test_support
