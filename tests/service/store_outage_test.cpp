// The binary under a candle flow while its local store stalls, dies and comes
// back, stays down, or a burst outruns it: every candle read is either stored
// (key and sorted-set member) or logged as lost with its key, once; no member
// points at a missing key; memory stays within what the cap on candles in
// process allows; and while the store is away the client dials about once a
// second and stores again soon after its return. An outage longer than the
// upstream would hold a stalled subscriber's messages for costs candles only
// with a count, never the subscription.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/redis/pipeline.h"
#include "support/http_get.h"
#include "support/loss_lines.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kSet = "candle1m|BTC-USDT|sortedSet";
constexpr std::int64_t kStart = 1700000040000;  // a minute's start
// What one candle in process may cost while the store stalls, and what the
// process may hold besides (subscriber and log buffers, allocator slack).
constexpr long kCandleKb = 8;
constexpr long kSlackKb = 16 * 1024;

// Candle i opens i minutes after kStart.
std::int64_t Ts(int i) { return kStart + std::int64_t{i} * 60000; }
std::string Key(int i) { return "candle1m|BTC-USDT|ts:" + std::to_string(Ts(i)); }
std::string Candle(int i) { return CandleJson("BTC-USDT", Ts(i), "2", "20", "outage"); }

std::string Config(const std::string& password = "") {
  return R"({"e2eEnv": {"focusList": ["BTC-USDT"], "redis": {"password": ")" + password + R"("}}})";
}

class StoreOutageTest : public ServiceTest {
 protected:
  explicit StoreOutageTest(RedisServerOptions local = {}) : ServiceTest(Config(), local) {}
  StoreOutageTest(std::string config, RedisServerOptions local)
      : ServiceTest(std::move(config), std::move(local)) {}

  // Starts the service with commands limited to `timeout_ms` and at most `cap`
  // candles in process, and waits for its candle subscription.
  std::unique_ptr<ChildProcess> StartService(long cap, int timeout_ms = 1000,
                                             std::map<std::string, std::string> env = {}) {
    cap_ = cap;
    env["VORKA_STORE_TIMEOUT_MS"] = std::to_string(timeout_ms);
    env["VORKA_MAX_CANDLES_IN_PROCESS"] = std::to_string(cap);
    auto vorka = Start(env);
    EXPECT_TRUE(vorka->WaitFor("vorka started", 20s)) << vorka->Stderr();
    EXPECT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
    start_rss_kb_ = vorka->PeakRssKb();
    return vorka;
  }

  // Publishes candles [first, last), one every `gap`, calling `before(i)` first.
  void Flow(int first, int last, std::chrono::microseconds gap,
            const std::function<void(int)>& before = {}) {
    for (int i = first; i < last; ++i) {
      if (before) before(i);
      Publish(kCandleChannel, Candle(i));
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
  }

  struct Outcome {
    std::set<std::string> stored;  // key and member present
    std::vector<std::string> dangling;
    Losses losses;
  };

  // Once every one of candles [0, n) is stored or logged as lost (or 30 s
  // passed), what the store holds and the log says of them.
  Outcome Account(ChildProcess& vorka, int n) {
    std::vector<std::string> mget = {"MGET"};
    for (int i = 0; i < n; ++i) mget.push_back(Key(i));
    Outcome out;
    EXPECT_TRUE(Eventually([&] { return local_cli_.Command({"PING"}).str == "PONG"; }));
    const auto until = Clock::now() + 30s;
    do {
      std::this_thread::sleep_for(500ms);
      const auto values = local_cli_.Command(mget);
      const auto members = local_cli_.Command({"ZRANGE", kSet, "0", "-1"});
      std::set<std::string> keys;
      for (int i = 0; i < n; ++i) {
        if (values.elements[i].type != platform::redis::Reply::Type::Nil) keys.insert(Key(i));
      }
      out = Outcome{};
      for (const auto& member : members.elements) {
        if (keys.contains(member.str)) {
          out.stored.insert(member.str);
        } else {
          out.dangling.push_back(member.str);
        }
      }
      out.losses = LossLines(vorka.Stderr());
    } while (out.stored.size() + out.losses.keys.size() < static_cast<std::size_t>(n) &&
             Clock::now() < until);
    return out;
  }

  void ExpectAccountedFor(const Outcome& out, int n) {
    int unaccounted = 0;
    for (int i = 0; i < n; ++i) {
      if (!out.stored.contains(Key(i)) && !out.losses.keys.contains(Key(i))) ++unaccounted;
    }
    EXPECT_EQ(unaccounted, 0) << "candles lost without a line";
    EXPECT_EQ(out.losses.lines, static_cast<int>(out.losses.keys.size()))
        << "one line per lost candle";
    // A ZADD that timed out may still be applied by a store that was only
    // stalled; nothing else that was logged as lost may be found stored.
    for (const auto& key : out.losses.keys) {
      if (out.stored.contains(key)) {
        EXPECT_TRUE(out.losses.zadd.contains(key)) << key;
      }
    }
    EXPECT_EQ(out.dangling.size(), 0u) << "members without their key";
    std::cout << "stored " << out.stored.size() << ", logged lost " << out.losses.keys.size()
              << " of " << n << "\n";
  }

  // About 400 candles a second, kSteadyCandles in all, with `fault` before
  // the 400th and `mend` before the `mend_at`th; every one then accounted for.
  static constexpr int kSteadyCandles = 2400;
  Outcome SteadyFlowAround(ChildProcess& vorka, const std::function<void()>& fault, int mend_at,
                           const std::function<void()>& mend) {
    Flow(0, kSteadyCandles, 2500us, [&](int i) {
      if (i == 400) fault();
      if (i == mend_at) mend();
    });
    Outcome out = Account(vorka, kSteadyCandles);
    ExpectAccountedFor(out, kSteadyCandles);
    return out;
  }

  void ExpectMemoryWithinTheCap(ChildProcess& vorka) {
    const long peak_kb = vorka.PeakRssKb();
    const long bound_kb = start_rss_kb_ + cap_ * kCandleKb + kSlackKb;
    std::cout << "peak RSS " << peak_kb / 1024 << " MB (at start " << start_rss_kb_ / 1024
              << " MB, bound " << bound_kb / 1024 << " MB)\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizer runtimes keep freed memory in quarantine or shadow it.)
    EXPECT_LT(peak_kb, bound_kb);
#endif
  }

  long cap_ = 0;
  long start_rss_kb_ = 0;
};

TEST_F(StoreOutageTest, PausedStoreUnderSteadyFlowLosesOnlyWhatItLogs) {
  auto vorka = StartService(1000);
  // The store stalls for about 3 s, three times the commands' time limit.
  const Outcome out = SteadyFlowAround(
      *vorka, [&] { local_.Pause(); }, 1600, [&] { local_.Resume(); });
  EXPECT_GT(out.losses.keys.size(), 0u) << "the stall should have cost candles";
  ExpectMemoryWithinTheCap(*vorka);
}

// A live feed re-sending the forming candle of four instruments at 2 000
// updates a second while the store is paused for longer than the commands'
// time limit: the commands that timed out are run by the store once it
// resumes, the reference key of a new candle among them. Once the feed has
// re-sent every candle, each stored candle key is in its sorted set, no member
// points at a missing key, and each loss counted was logged once.
class PausedStoreTest : public StoreOutageTest {
 protected:
  PausedStoreTest()
      : StoreOutageTest(R"({"e2eEnv": {"focusList": ["A-USDT", "B-USDT", "C-USDT", "D-USDT"]}})",
                        RedisServerOptions{}) {}

  static constexpr const char* kInstruments[] = {"A-USDT", "B-USDT", "C-USDT", "D-USDT"};
  static constexpr int kUpdatesPerCandle = 25;  // a new candle per instrument every 50 ms

  // The `k`th update of the feed: the instrument and the candle it re-sends.
  static std::pair<std::string, int> Update(int k) {
    return {kInstruments[k % 4], k / 4 / kUpdatesPerCandle};
  }
  static std::string UpdateJson(const std::string& inst, int candle, int k) {
    return CandleJson(inst, kStart + candle * 60000, std::to_string(1 + k % 7), "20", "live");
  }

  // What the store holds: candle keys without their member, members without their key.
  struct Index {
    std::vector<std::string> unindexed, dangling;
    std::size_t keys = 0;
  };
  Index ReadIndex() {
    Index out;
    std::set<std::string> keys;
    for (const auto& key : local_cli_.Command({"KEYS", "candle1m|*|ts:*"}).elements) {
      if (!key.str.ends_with("|refer")) keys.insert(key.str);
    }
    out.keys = keys.size();
    for (const char* inst : kInstruments) {
      const std::string set = std::string("candle1m|") + inst + "|sortedSet";
      std::set<std::string> members;
      for (const auto& m : local_cli_.Command({"ZRANGE", set, "0", "-1"}).elements) {
        members.insert(m.str);
        if (!keys.contains(m.str)) out.dangling.push_back(m.str);
      }
      for (const auto& key : keys) {
        if (key.starts_with(std::string("candle1m|") + inst + "|") && !members.contains(key)) {
          out.unindexed.push_back(key);
        }
      }
    }
    return out;
  }
};

TEST_F(PausedStoreTest, TimedOutStoresLeaveNoCandleOutOfItsSortedSet) {
  const int metrics_port = FreePort();
  auto vorka = StartService(10000, 10000,
                            {{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}});
  // 2 s of feed, 12 s paused (the commands' limit is 10 s), 3 s more.
  constexpr int kRate = 2000;
  constexpr int kUpdates = 17 * kRate;
  const auto started = Clock::now();
  for (int k = 0; k < kUpdates; ++k) {
    if (k == 2 * kRate) local_.Pause();
    if (k == 14 * kRate) local_.Resume();
    const auto [inst, candle] = Update(k);
    Publish(kCandleChannel, UpdateJson(inst, candle, k));
    std::this_thread::sleep_until(started + std::chrono::microseconds(k * 1'000'000LL / kRate));
  }
  // And once more every candle it sent.
  const int candles = Update(kUpdates - 1).second + 1;
  for (int candle = 0; candle < candles; ++candle) {
    for (const char* inst : kInstruments) Publish(kCandleChannel, UpdateJson(inst, candle, candle));
  }

  Index index;
  const bool consistent = Eventually(
      [&] {
        index = ReadIndex();
        return index.unindexed.empty() && index.dangling.empty() &&
               index.keys == static_cast<std::size_t>(4 * candles);
      },
      60s);
  EXPECT_TRUE(consistent) << index.keys << " keys of " << 4 * candles << ", "
                          << index.unindexed.size() << " out of their sorted set (first "
                          << (index.unindexed.empty() ? "" : index.unindexed.front()) << "), "
                          << index.dangling.size() << " members without their key";
  const std::string log = vorka->Stderr();
  EXPECT_GT(LossLines(log).lines, 0) << "the pause should have cost some stores";
  const std::string metrics = HttpGet(metrics_port, "/metrics").body;
  const std::string lost_line = "\nvorka_candles_lost_total ";
  const auto at = metrics.find(lost_line);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_EQ(std::stoll(metrics.substr(at + lost_line.size())), LossLines(log).lines);
  std::cout << index.keys << " candle keys, " << LossLines(log).lines << " stores lost\n";
}

// A persistent store, killed and started again, reads its data back for a
// while and answers -LOADING meanwhile: those candles are lost with a line too.
class RestartedStoreTest : public StoreOutageTest {
 protected:
  RestartedStoreTest() : StoreOutageTest(Persistent()) {}

 private:
  static RedisServerOptions Persistent() {
    RedisServerOptions options;
    options.persistent = true;
    // With the keys below, about 3 s of loading: the client's redials,
    // about a second apart, cannot all miss it.
    options.key_load_delay = -8;
    return options;
  }
};

TEST_F(RestartedStoreTest, KilledAndLoadingStoreLosesOnlyWhatItLogs) {
  local_cli_.Command({"DEBUG", "POPULATE", "200000", "filler", "64"});
  local_cli_.Command({"BGREWRITEAOF"});
  ASSERT_TRUE(Eventually([&] {
    const std::string info = local_cli_.Command({"INFO", "persistence"}).str;
    return info.find("aof_rewrite_in_progress:0") != std::string::npos &&
           info.find("aof_rewrite_scheduled:0") != std::string::npos;
  }));
  auto vorka = StartService(1000);
  // Down for half a second, then loading.
  const Outcome out = SteadyFlowAround(
      *vorka, [&] { local_.Stop(); }, 600, [&] { local_.RestartWithoutWaiting(); });
  EXPECT_GT(out.losses.loading, 0) << "candles should have met the loading store";
  EXPECT_EQ(local_cli_.Command({"EXISTS", "filler:199999"}).integer, 1) << "the data came back";
  ExpectMemoryWithinTheCap(*vorka);
}

// Accepts every connection on a port and closes it at once, counting them: a
// store that is down, to a client that must first authenticate.
class DialCounter {
 public:
  explicit DialCounter(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 64) != 0) {
      throw std::runtime_error("DialCounter: cannot listen on " + std::to_string(port));
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;  // closed
        ++dials_;
        ::close(conn);
      }
    });
  }
  ~DialCounter() { Close(); }

  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  int dials() const { return dials_; }

 private:
  int fd_ = -1;
  std::atomic<int> dials_{0};
  std::thread thread_;
};

class DownStoreTest : public StoreOutageTest {
 protected:
  // Persistent, so that what was stored before the outage is still there.
  DownStoreTest() : StoreOutageTest(Config("pw"), RedisServerOptions{"pw", 0, true}) {}
};

TEST_F(DownStoreTest, DialsAboutOnceASecondAndStoresSoonAfterTheReturn) {
  auto vorka = StartService(1000, 2000);
  // 100 candles a second; the store is down from the 100th to the 1100th.
  constexpr int kCandles = 1300;
  constexpr int kBack = 1100;
  std::unique_ptr<DialCounter> down;
  Clock::time_point down_at, back_at, stored_again_at;
  Flow(0, kCandles, 10ms, [&](int i) {
    if (i == 100) {
      local_.Stop();
      down = std::make_unique<DialCounter>(local_.port());
      down_at = Clock::now();
    }
    if (i == kBack) {
      down->Close();
      back_at = Clock::now();
      local_.Restart();
    }
    // Any candle published since the return, stored.
    if (i > kBack && stored_again_at == Clock::time_point() &&
        !local_cli_
             .Command({"ZRANGEBYSCORE", kSet, std::to_string(kStart + kBack * 60000), "+inf",
                       "LIMIT", "0", "1"})
             .elements.empty()) {
      stored_again_at = Clock::now();
    }
  });
  const Outcome out = Account(*vorka, kCandles);
  ExpectAccountedFor(out, kCandles);

  const double down_s = std::chrono::duration<double>(back_at - down_at).count();
  std::cout << down->dials() << " dials in " << down_s << " s down\n";
  // Backing off from a few milliseconds to a second: some ten dials in the
  // first second, then one or two a second.
  EXPECT_GE(down->dials(), 5) << "the client should keep trying";
  EXPECT_LE(down->dials(), 30) << "dials per second must stay bounded";
  ASSERT_NE(stored_again_at, Clock::time_point()) << "nothing stored after the return";
  const auto resumed =
      std::chrono::duration_cast<std::chrono::milliseconds>(stored_again_at - back_at);
  std::cout << "stored again " << resumed.count() << " ms after the return\n";
  EXPECT_LE(resumed, 1500ms);
  EXPECT_GT(out.losses.keys.size(), 0u);
  ExpectMemoryWithinTheCap(*vorka);
}

TEST_F(StoreOutageTest, BurstOverAStallingStoreWaitsInTheBacklog) {
  // The cap, not the time limit, is what bounds the candles in process. One
  // thread: its shard waits at the whole cap rather than at a part of it.
  auto vorka = StartService(500, 1000, {{"VORKA_THREADS", "1"}});
  constexpr int kSteady = 200;
  constexpr int kBurst = 10000;
  Flow(0, kSteady, 5ms);  // 200 a second
  local_.Pause();
  const auto paused_at = Clock::now();
  Flow(kSteady, kSteady + kBurst, 0us);  // as fast as one publisher goes
  const double burst_s = std::chrono::duration<double>(Clock::now() - paused_at).count();
  std::this_thread::sleep_until(paused_at + 2s);
  local_.Resume();
  constexpr int kCandles = 2 * kSteady + kBurst;
  Flow(kSteady + kBurst, kCandles, 5ms);
  std::cout << kBurst << " candles in " << burst_s << " s over a stalled store\n";

  const Outcome out = Account(*vorka, kCandles);
  const std::string log = vorka->Stderr();
  // Every candle published was read: the subscription was never dropped.
  EXPECT_EQ(log.find("subscription to allCandles|publish lost"), std::string::npos);
  EXPECT_NE(log.find("candles in process at the cap of 500: the candle subscription waits"),
            std::string::npos);
  ExpectAccountedFor(out, kCandles);
  ExpectMemoryWithinTheCap(*vorka);
}

// A subscription the upstream cuts (here by CLIENT KILL, as it does a
// subscriber past its output-buffer limit) is logged, counted and made again.
TEST_F(StoreOutageTest, SubscriptionCutUpstreamIsLoggedCountedAndMadeAgain) {
  auto vorka = StartService(1000);
  up_.Command({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(vorka->WaitFor("redis: subscribed again to allCandles|publish", 20s))
      << vorka->Stderr().substr(0, 4000);
  EXPECT_NE(vorka->Stderr().find("redis: subscription to allCandles|publish lost (1 so far): "),
            std::string::npos);
  Publish(kCandleChannel, Candle(1000));
  EXPECT_TRUE(Stored(Key(1000)));
}

// The value of one sample of the service's /metrics ("name{labels} value"), or -1.
long long MetricSample(int port, const std::string& series) {
  const std::string text = HttpGet(port, "/metrics").body;
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

// The drops the subscriber's summary lines count.
long long DropsLogged(const std::string& log) {
  long long sum = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const char* tail :
         {" messages dropped in the last ", " messages dropped since the last summary"}) {
      const auto at = line.find(tail);
      if (at == std::string::npos) continue;
      const auto from = line.rfind(": ", at) + 2;
      sum += std::stoll(line.substr(from, at - from));
    }
  }
  return sum;
}

// Upstream, a subscriber that stops reading is cut off once 32 MB wait for it
// (the default limit, left as it is here): at 5 000 candles of 2 KB a second
// over a stalled store, in some 4 s. The service reads on into its backlog and
// drops, with a count, what that cannot hold, so that every candle published
// is stored, logged as lost or counted as dropped, and the subscription stays.
TEST_F(StoreOutageTest, OutageLongerThanTheUpstreamHoldsCountsEveryCandleAndKeepsTheSubscription) {
  const int port = FreePort();
  // Four threads: the first only reads and routes. A backlog of 8 MiB fills
  // within the outage.
  auto vorka = StartService(1000, 1000,
                            {{"VORKA_THREADS", "4"},
                             {"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)},
                             {"VORKA_SUBSCRIPTION_BACKLOG_BYTES", std::to_string(8 << 20)}});
  constexpr int kCandles = 45000;
  constexpr int kBatch = 50;  // every 10 ms
  constexpr int kPausedAt = 500;
  constexpr int kResumedAt = 40500;  // 8 s and 80 MB later
  const std::string pad = R"("pad":")" + std::string(2000, 'p') + "\",";
  SyncRedis publisher(upstream_.address());
  auto next = Clock::now();
  for (int i = 0; i < kCandles; i += kBatch) {
    if (i == kPausedAt) local_.Pause();
    if (i == kResumedAt) local_.Resume();
    platform::redis::Pipeline batch;
    for (int j = i; j < i + kBatch; ++j)
      batch.Push("PUBLISH", kCandleChannel, Candle(j).insert(1, pad));
    publisher.Execute(std::move(batch));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }

  // Once every candle is stored (its key is there), logged as lost or
  // counted as dropped, or a minute passed.
  std::vector<std::string> mget = {"MGET"};
  for (int i = 0; i < kCandles; ++i) mget.push_back(Key(i));
  const std::string dropped_series =
      R"(vorka_messages_dropped_total{channel="allCandles|publish"})";
  Losses losses;
  std::size_t stored = 0;
  std::size_t accounted = 0;
  long long dropped = -1;
  const auto until = Clock::now() + 60s;
  do {
    std::this_thread::sleep_for(1s);
    try {
      const auto values = local_cli_.Command(mget);
      losses = LossLines(vorka->Stderr());
      std::set<std::string> keys = losses.keys;
      stored = 0;
      for (int i = 0; i < kCandles; ++i) {
        if (values.elements[i].type == platform::redis::Reply::Type::Nil) continue;
        ++stored;
        keys.insert(Key(i));
      }
      accounted = keys.size();
      dropped = MetricSample(port, dropped_series);
    } catch (const std::exception&) {
      // the store not yet back
    }
  } while ((dropped < 0 || accounted + dropped < kCandles) && Clock::now() < until);
  std::cout << kCandles << " published: " << stored << " stored, " << losses.keys.size()
            << " logged lost, " << dropped << " dropped\n";

  EXPECT_EQ(static_cast<long long>(accounted) + dropped, kCandles) << "candles unaccounted for";
  EXPECT_GT(dropped, 0) << "the backlog should have filled";
  EXPECT_GT(losses.keys.size(), 0u) << "the stall should have cost candles in process";
  EXPECT_EQ(losses.lines, static_cast<int>(losses.keys.size())) << "one line per lost candle";
  EXPECT_EQ(MetricSample(port, R"(vorka_subscriptions_lost_total{channel="allCandles|publish"})"),
            0);

  vorka->Signal(SIGTERM);
  EXPECT_EQ(vorka->WaitExit(20s), std::optional<int>(0));
  const std::string log = vorka->Stderr();
  EXPECT_EQ(log.find("subscription to allCandles|publish lost"), std::string::npos);
  EXPECT_NE(log.find(": the candle subscription waits"), std::string::npos);
  EXPECT_EQ(DropsLogged(log), dropped) << "the summary lines should count every drop";
}

TEST_F(StoreOutageTest, MovingAveragesAndTickersWaitInTheBacklogAtTheirCaps) {
  auto vorka = StartService(1000, 5000,
                            {{"VORKA_THREADS", "1"},
                             {"VORKA_ACCEPTMAX", "true"},
                             {"VORKA_ACCEPTTICKER", "true"},
                             {"VORKA_MAX_MAXES_IN_PROCESS", "20"},
                             {"VORKA_MAX_TICKERS_IN_PROCESS", "20"}});
  ASSERT_TRUE(Subscribed(kMaxChannel)) << vorka->Stderr();
  ASSERT_TRUE(Subscribed(kTickerChannel)) << vorka->Stderr();
  local_.Pause();
  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; ++i) {
    Publish(kMaxChannel, MaXJson("BTC-USDT", "1m", kStart + i * 60000));
    Publish(kTickerChannel, TickerJson("T" + std::to_string(i) + "-USDT", kStart));
  }
  std::this_thread::sleep_for(1s);
  local_.Resume();
  // Held in the backlog, not lost: each one is stored once the store answers.
  EXPECT_TRUE(Eventually([&] {
    return local_cli_.Command({"ZCARD", "ma7|candle1m|BTC-USDT|sortedSet"}).integer == kRecords &&
           local_cli_.Command({"KEYS", "T*-USDT|tickerInfo"}).elements.size() == kRecords;
  })) << vorka->Stderr().substr(0, 4000);
  const std::string log = vorka->Stderr();
  EXPECT_NE(log.find("moving averages in process at the cap of 20: the moving-average "
                     "subscription waits"),
            std::string::npos);
  EXPECT_NE(log.find("tickers in process at the cap of 20: the ticker subscription waits"),
            std::string::npos);
}

}  // namespace
