// Several event-loop threads, and instances that split one feed between them.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::CandleJson;
using test_support::kCandleChannel;

constexpr std::int64_t kStart = 1700000000000;
constexpr int kInstruments = 24;
constexpr int kMinutes = 5;

std::string Inst(int i) { return "I" + std::to_string(i) + "-USDT"; }

std::string FocusConfig() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) list += (i ? ",\"" : "\"") + Inst(i) + "\"";
  return R"({"e2eEnv": {"focusList": [)" + list + "]}}";
}

std::string SetOf(int i) { return "candle1m|" + Inst(i) + "|sortedSet"; }

class ShardsTest : public test_support::ServiceTest {
 protected:
  ShardsTest() : ServiceTest(FocusConfig()) {}

  std::unique_ptr<test_support::ChildProcess> StartWith(std::map<std::string, std::string> env) {
    auto vorka = Start(std::move(env));
    EXPECT_TRUE(vorka->WaitFor("vorka started", 20s)) << vorka->Stderr();
    return vorka;
  }

  // Every instrument's minutes, the instruments interleaved, each minute sent
  // three times as a forming candle is, its last close "99".
  void PublishFeed() {
    for (int m = 0; m < kMinutes; ++m) {
      for (const char* close : {"10", "50", "99"}) {
        for (int i = 0; i < kInstruments; ++i) {
          Publish(kCandleChannel, CandleJson(Inst(i), kStart + m * 60000, "2", "20", "e2e", close));
        }
      }
    }
  }
};

// Threads change nothing a client sees: each instrument's updates are applied
// in the order they were published, the last one standing.
TEST_F(ShardsTest, ThreadsKeepEachInstrumentsUpdatesInOrder) {
  auto vorka = StartWith({{"VORKA_THREADS", "4"}});
  ASSERT_TRUE(Subscribed(kCandleChannel));
  PublishFeed();
  for (int i = 0; i < kInstruments; ++i) {
    SCOPED_TRACE(Inst(i));
    ASSERT_TRUE(test_support::Eventually(
        [&] {
          return local_cli_.Command({"ZCARD", SetOf(i)}).integer == kMinutes;
        },
        10s))
        << vorka->Stderr().substr(0, 4000);
    // The candle's last update settles after the set is full.
    const std::string key = "candle1m|" + Inst(i) + "|ts:" + std::to_string(kStart);
    EXPECT_TRUE(test_support::Eventually(
        [&] {
          return local_cli_.Command({"GET", key}).str.find(R"("99")") != std::string::npos;
        },
        5s))
        << local_cli_.Command({"GET", key}).str;
  }
}

// Two instances, 0/2 and 1/2, over one upstream: each instrument is stored by
// exactly one of them, and both take some.
TEST_F(ShardsTest, TwoInstancesStoreEveryCandleExactlyOnceBetweenThem) {
  test_support::RedisServer other_local;
  test_support::SyncRedis other_cli{other_local.address(), other_local.password()};
  auto first = StartWith({{"VORKA_SHARD", "0/2"}, {"VORKA_THREADS", "3"}});
  auto second = StartWith({{"VORKA_SHARD", "1/2"}, {"REDIS_URL", other_local.address()}});
  ASSERT_TRUE(test_support::Eventually([&] {
    const auto reply = up_.Command({"PUBSUB", "NUMSUB", kCandleChannel});
    return reply.elements.size() == 2 && reply.elements[1].integer == 2;
  }));
  PublishFeed();
  int taken_by_first = 0;
  for (int i = 0; i < kInstruments; ++i) {
    SCOPED_TRACE(Inst(i));
    ASSERT_TRUE(test_support::Eventually([&] {
      return local_cli_.Command({"ZCARD", SetOf(i)}).integer +
                 other_cli.Command({"ZCARD", SetOf(i)}).integer ==
             kMinutes;
    })) << first->Stderr().substr(0, 2000)
        << second->Stderr().substr(0, 2000);
    const long long in_first = local_cli_.Command({"ZCARD", SetOf(i)}).integer;
    EXPECT_TRUE(in_first == 0 || in_first == kMinutes) << in_first;
    taken_by_first += in_first == kMinutes;
  }
  // Nothing arrives late in the other store either.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < kInstruments; ++i) {
    EXPECT_EQ(local_cli_.Command({"ZCARD", SetOf(i)}).integer +
                  other_cli.Command({"ZCARD", SetOf(i)}).integer,
              kMinutes)
        << Inst(i);
  }
  EXPECT_GT(taken_by_first, 0);
  EXPECT_LT(taken_by_first, kInstruments);
}

TEST_F(ShardsTest, MalformedShardStopsStartUp) {
  for (const char* shard : {"2/2", "1", "a/2", "0/0", "-1/2"}) {
    SCOPED_TRACE(shard);
    auto vorka = Start({{"VORKA_SHARD", shard}});
    EXPECT_EQ(vorka->WaitExit(10s), std::optional<int>(1));
    EXPECT_NE(vorka->Stderr().find("VORKA_SHARD=" + std::string(shard) + " is not i/n"),
              std::string::npos)
        << vorka->Stderr();
  }
}

}  // namespace
