// The binary with a Redis Cluster as its local store: what it stores and
// ships is what it does with one server.
#include <chrono>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/http_sink.h"
#include "support/redis_cluster.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::CandleJson;
using test_support::Eventually;
using test_support::kCandleChannel;
using test_support::SyncRedis;

// Every key of the given nodes (a cluster's primaries, or one server) with
// its value: a string's text, a sorted set's members and scores.
using Dump = std::map<std::string, std::string>;

// A record without the time it was written at, which differs between runs.
std::string Timeless(const std::string& text) {
  static const std::regex kWritten(R"re("lastUpdate":"[^"]*")re");
  return std::regex_replace(text, kWritten, R"("lastUpdate":"")");
}

Dump DumpOf(const std::vector<std::string>& nodes) {
  Dump dump;
  for (const std::string& address : nodes) {
    SyncRedis node(address);
    for (const auto& key : node.Command({"KEYS", "*"}).elements) {
      const std::string type = node.Command({"TYPE", key.str}).str;
      std::string value = type + ":";
      if (type == "string") {
        value += Timeless(node.Command({"GET", key.str}).str);
      } else if (type == "zset") {
        for (const auto& item :
             node.Command({"ZRANGE", key.str, "0", "-1", "WITHSCORES"}).elements) {
          value += item.str + " ";
        }
      }
      dump[key.str] = value;
    }
  }
  return dump;
}

// The keys whose values differ, for a failure's message.
std::string Differences(const Dump& expected, const Dump& got) {
  std::string text;
  for (const auto& [key, value] : expected) {
    const auto it = got.find(key);
    if (it == got.end()) {
      text += "missing " + key + "\n";
    } else if (it->second != value) {
      text += key + ": " + value + " != " + it->second + "\n";
    }
  }
  for (const auto& [key, value] : got) {
    if (!expected.contains(key)) text += "extra " + key + "\n";
  }
  return text;
}

std::multiset<std::string> Shipped(const test_support::HttpSink& sink) {
  std::multiset<std::string> records;
  for (const auto& [target, record] : sink.Records())
    records.insert(target + " " + Timeless(record));
  return records;
}

class ClusterStoreTest : public test_support::ServiceTest {
 protected:
  ClusterStoreTest() : ServiceTest(test_support::kE2eConfig) {}

  // Half an hour of minutes of two instruments, every derived record on;
  // waits until the store holds the last candle's averages.
  std::unique_ptr<test_support::ChildProcess> Replay(std::map<std::string, std::string> env,
                                                     test_support::HttpSink& sink,
                                                     const std::function<bool()>& stored) {
    env["VORKA_MAKEMAX"] = "true";
    env["VORKA_MAKESERIES"] = "true";
    env["VORKA_MAKESOFTCANDLE"] = "true";
    env["BRANO_FluentBitUrl"] = sink.address();
    auto vorka = Start(env);
    EXPECT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
    for (int i = 0; i < 32; ++i) {
      for (const char* inst : {"BTC-USDT", "ETH-USDT"}) {
        const std::string close = std::to_string(10 + (i * 7 % 5)) + "." + std::to_string(i % 10);
        Publish(kCandleChannel, CandleJson(inst, start_ + i * kMinute, "2", "20", "e2e", close));
      }
    }
    EXPECT_TRUE(Eventually(stored, 60s)) << vorka->Stderr();
    return vorka;
  }

  static constexpr std::int64_t kMinute = 60000;
  // Recent minutes: range reads drop members older than their window.
  const std::int64_t start_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                      .count() /
                                  kMinute * kMinute -
                              40 * kMinute;
};

TEST_F(ClusterStoreTest, StoresAndShipsWhatOneServerHolds) {
  const std::string last_ma = "ma30|candle1m|ETH-USDT|ts:" + std::to_string(start_ + 31 * kMinute);
  Dump single;
  std::multiset<std::string> single_shipped;
  {
    test_support::HttpSink sink;
    auto vorka = Replay({}, sink, [&] { return Stored(last_ma, 1s); });
    // Settled: nothing more arrives for a while.
    ASSERT_TRUE(Eventually(
        [&] {
          const Dump before = DumpOf({local_.address()});
          const auto shipped = Shipped(sink);
          std::this_thread::sleep_for(3s);
          single = DumpOf({local_.address()});
          single_shipped = Shipped(sink);
          return single == before && shipped == single_shipped;
        },
        60s));
  }
  ASSERT_GT(single.size(), 100u);
  ASSERT_FALSE(single_shipped.empty());

  test_support::RedisCluster cluster;
  std::vector<std::string> primaries;
  for (std::size_t i = 0; i < 3; ++i) primaries.push_back(cluster.addresses()[i]);
  test_support::HttpSink sink;
  auto vorka = Replay(
      {{"REDIS_URL", cluster.seed()},
       {"VORKA_LOCAL_REDIS_CLUSTER", "true"},
       {"VORKA_LOCAL_REDIS_CLUSTER_SEEDS", cluster.addresses()[1] + "," + cluster.addresses()[2]}},
      sink, [&] { return DumpOf(primaries).count(last_ma) == 1; });
  Dump clustered;
  EXPECT_TRUE(Eventually(
      [&] {
        clustered = DumpOf(primaries);
        return clustered == single && Shipped(sink) == single_shipped;
      },
      60s))
      << Differences(single, clustered) << "shipped " << single_shipped.size()
      << " from one server, " << Shipped(sink).size() << " from the cluster";
  // Spread over the primaries, not on one.
  for (const std::string& primary : primaries) EXPECT_FALSE(DumpOf({primary}).empty());
  EXPECT_EQ(vorka->Stderr().find("candle lost"), std::string::npos) << vorka->Stderr();
}

}  // namespace
