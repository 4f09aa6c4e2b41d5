// The binary storing into a Redis Cluster under a steady flow of candles
// while one of its primaries is killed and a replica takes over, or while a
// thousand slots move to another primary. Every candle is stored (its key
// and its sorted-set member) or logged as lost, once; no member of any
// candle sorted set points at a missing key; storing resumes on its own soon
// after the failover, and a resharding costs nothing.
#include <atomic>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/redis/hash_slot.h"
#include "support/loss_lines.h"
#include "support/redis_cluster.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;
using platform::redis::HashSlot;
using platform::redis::Reply;

constexpr std::int64_t kStart = 1700000040000;  // a minute's start
constexpr std::size_t kInstruments = 4;

// The first instrument's sorted set is in the first thousand slots: on the
// first primary, and among the slots a resharding from it moves.
const std::vector<std::string>& Instruments() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (int i = 0; list.empty(); ++i) {
      const std::string name = "S" + std::to_string(i) + "-USDT";
      if (HashSlot("candle1m|" + name + "|sortedSet") < 1000) list.push_back(name);
    }
    for (const char* name : {"B-USDT", "C-USDT", "D-USDT"}) list.emplace_back(name);
    return list;
  }();
  return names;
}

// Candle i: the instruments in turn, each a minute after its previous one.
const std::string& Inst(int i) { return Instruments()[static_cast<std::size_t>(i) % kInstruments]; }
std::int64_t Ts(int i) { return kStart + std::int64_t{i / static_cast<int>(kInstruments)} * 60000; }
std::string Key(int i) { return "candle1m|" + Inst(i) + "|ts:" + std::to_string(Ts(i)); }
std::string SetOf(const std::string& inst) { return "candle1m|" + inst + "|sortedSet"; }

std::string Config() {
  std::string focus;
  for (const std::string& inst : Instruments())
    focus += (focus.empty() ? "\"" : ",\"") + inst + "\"";
  return R"({"e2eEnv": {"focusList": [)" + focus + "]}}";
}

class ClusterFaultTest : public ServiceTest {
 protected:
  ClusterFaultTest() : ServiceTest(Config()) {}

  std::unique_ptr<ChildProcess> StartOnCluster() {
    std::string seeds;
    for (std::size_t i = 1; i < cluster_.size(); ++i) {
      seeds += (seeds.empty() ? "" : ",") + cluster_.addresses()[i];
    }
    auto vorka = Start({{"REDIS_URL", cluster_.seed()},
                        {"VORKA_LOCAL_REDIS_CLUSTER", "true"},
                        {"VORKA_LOCAL_REDIS_CLUSTER_SEEDS", seeds}});
    EXPECT_TRUE(vorka->WaitFor("vorka started", 20s)) << vorka->Stderr();
    EXPECT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
    return vorka;
  }

  // Publishes a candle every 2.5 ms (400 a second), calling `before(i)`
  // first: at least `min` candles, then on while `more()` holds, for at most
  // two minutes. The number published.
  int Flow(int min, const std::function<void(int)>& before, const std::function<bool()>& more) {
    const auto started = Clock::now();
    int i = 0;
    for (; (i < min || more()) && i < 48000; ++i) {
      before(i);
      published_.push_back(Clock::now());
      Publish(kCandleChannel, CandleJson(Inst(i), Ts(i), "2", "20", "cluster"));
      std::this_thread::sleep_until(started + i * 2500us);
    }
    return i;
  }

  struct Outcome {
    std::set<std::string> stored;  // key and member present
    std::set<std::string> keys;    // key present
    Losses losses;
  };

  // Once every one of candles [0, n) is stored or logged as lost (or a
  // minute passed), what the cluster holds and the log says of them.
  Outcome Account(ChildProcess& vorka, int n) {
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < n; ++i) commands.push_back({"EXISTS", Key(i)});
    for (const std::string& inst : Instruments())
      commands.push_back({"ZRANGE", SetOf(inst), "0", "-1"});
    Outcome out;
    const auto until = Clock::now() + 60s;
    do {
      std::this_thread::sleep_for(500ms);
      std::vector<Reply> replies;
      try {
        replies = cluster_.OnOwners(commands);
      } catch (const std::runtime_error&) {
        continue;  // the map moved under the reading
      }
      out = Outcome{};
      for (int i = 0; i < n; ++i) {
        if (replies[static_cast<std::size_t>(i)].integer == 1) out.keys.insert(Key(i));
      }
      for (std::size_t s = 0; s < kInstruments; ++s) {
        for (const Reply& member : replies[static_cast<std::size_t>(n) + s].elements) {
          if (out.keys.contains(member.str)) out.stored.insert(member.str);
        }
      }
      out.losses = LossLines(vorka.Stderr());
    } while (out.stored.size() + out.losses.keys.size() < static_cast<std::size_t>(n) &&
             Clock::now() < until);
    return out;
  }

  // The members of every candle sorted set of the cluster whose key is missing.
  std::vector<std::string> Dangling() {
    std::set<std::string> primaries;
    for (const std::string& owner : cluster_.SlotOwners()) primaries.insert(owner);
    std::vector<std::vector<std::string>> ranges;
    for (const std::string& primary : primaries) {
      for (const Reply& set : SyncRedis(primary).Command({"KEYS", "candle*|sortedSet"}).elements) {
        ranges.push_back({"ZRANGE", set.str, "0", "-1"});
      }
    }
    std::vector<std::vector<std::string>> exists;
    for (const Reply& members : cluster_.OnOwners(ranges)) {
      for (const Reply& member : members.elements) exists.push_back({"EXISTS", member.str});
    }
    std::vector<std::string> dangling;
    const std::vector<Reply> found = cluster_.OnOwners(exists);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].integer != 1) dangling.push_back(exists[i][1]);
    }
    EXPECT_GT(exists.size(), 0u) << "no sorted set found";
    return dangling;
  }

  RedisCluster cluster_;
  std::vector<Clock::time_point> published_;
};

TEST_F(ClusterFaultTest, KilledPrimaryCostsOnlyWhatItLogsAndStoringResumesAfterTheFailover) {
  auto vorka = StartOnCluster();
  const int victim_slot = HashSlot(SetOf(Instruments()[0]));
  const std::string victim = cluster_.PrimaryOf(victim_slot);
  const std::vector<std::string> owners = cluster_.SlotOwners();

  // The replica's promotion, as the live nodes see it, watched from the kill on.
  std::atomic<bool> killed{false};
  std::atomic<bool> promoted{false};
  std::atomic<bool> stop{false};
  Clock::time_point killed_at, promoted_at;
  std::thread watcher([&] {
    while (!stop) {
      if (killed) {
        const std::string now = cluster_.PrimaryOf(victim_slot);
        if (!now.empty() && now != victim) {
          promoted_at = Clock::now();
          promoted = true;
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // A second of flow, the kill, and on until 3 s after the promotion.
  const int n = Flow(
      1200,
      [&](int i) {
        if (i != 400) return;
        cluster_.node(cluster_.IndexOf(victim)).Stop();
        killed_at = Clock::now();
        killed = true;
      },
      [&] { return !promoted || Clock::now() < promoted_at + 3s; });
  stop = true;
  watcher.join();
  ASSERT_TRUE(promoted) << "no replica took over";

  const Outcome out = Account(*vorka, n);
  int unaccounted = 0;
  int lost_on_victim = 0;
  int late_losses = 0;  // of candles published 2 s after the promotion or later
  for (int i = 0; i < n; ++i) {
    const bool stored = out.stored.contains(Key(i));
    const bool logged = out.losses.keys.contains(Key(i));
    if (!stored && !logged) ++unaccounted;
    if (!stored && published_[static_cast<std::size_t>(i)] >= promoted_at + 2s) ++late_losses;
    if (logged && owners[static_cast<std::size_t>(HashSlot(Key(i)))] == victim) ++lost_on_victim;
  }
  EXPECT_EQ(unaccounted, 0) << "candles lost without a line";
  EXPECT_EQ(out.losses.lines, static_cast<int>(out.losses.keys.size()))
      << "one line per lost candle";
  EXPECT_EQ(late_losses, 0) << "storing had not resumed 2 s after the failover";
  const std::vector<std::string> dangling = Dangling();
  EXPECT_TRUE(dangling.empty()) << dangling.size() << " members without their key, first "
                                << dangling.front();
  std::cout
      << "failover took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(promoted_at - killed_at).count()
      << " ms; " << out.stored.size() << " of " << n << " candles stored, "
      << out.losses.keys.size() << " logged lost (" << lost_on_victim
      << " of the killed primary's keys)\n";
}

TEST_F(ClusterFaultTest, ReshardingUnderFlowLosesNothingAndLogsNoError) {
  auto vorka = StartOnCluster();
  const std::string from = cluster_.addresses()[0];
  const std::string to = cluster_.addresses()[1];
  const auto served_by = [this](const std::string& address) {
    const std::vector<std::string> owners = cluster_.SlotOwners();
    return std::count(owners.begin(), owners.end(), address);
  };
  const auto to_before = served_by(to);

  std::atomic<bool> done{false};
  Clock::time_point done_at;
  std::pair<int, std::string> resharded;
  std::thread reshard;
  // Two seconds of flow, then the resharding, and on until a second after it.
  const int n = Flow(
      800,
      [&](int i) {
        if (i != 800) return;
        reshard = std::thread([&] {
          resharded = cluster_.Reshard(from, to, 1000);
          done_at = Clock::now();
          done = true;
        });
      },
      [&] { return !done || Clock::now() < done_at + 1s; });
  if (reshard.joinable()) reshard.join();
  ASSERT_EQ(resharded.first, 0) << resharded.second;
  EXPECT_EQ(served_by(to), to_before + 1000);
  EXPECT_EQ(cluster_.PrimaryOf(HashSlot(SetOf(Instruments()[0]))), to);

  const Outcome out = Account(*vorka, n);
  EXPECT_EQ(out.stored.size(), static_cast<std::size_t>(n)) << "candles lost";
  EXPECT_EQ(out.keys.size(), out.stored.size()) << "stored candles out of their sorted set";
  const std::vector<std::string> dangling = Dangling();
  EXPECT_TRUE(dangling.empty()) << dangling.size() << " members without their key";
  const std::string log = vorka->Stderr();
  EXPECT_EQ(log.find("level=error"), std::string::npos)
      << log.substr(log.find("level=error"), 2000);
  std::cout << out.stored.size() << " of " << n << " candles stored while 1000 slots moved\n";
}

}  // namespace
