// The service under ACL users that have exactly the permissions the operations
// guide gives them: every feature works and the stores refuse nothing; with one
// permission taken away, the refused command is named. No password shows in
// the log, /metrics or /healthz.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_get.h"
#include "support/http_sink.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::kCandleChannel;
using test_support::kMaxChannel;
using test_support::kTickerChannel;

// Both names must equal those in docs/operations.md, because they are looked up among the parsed
// lines.
constexpr const char* kUpstreamUser = "vorka-upstream";
constexpr const char* kLocalUser = "vorka-local";
// The two passwords differ, so a search of the output tells which one leaked.
constexpr const char* kUpstreamPassword = "up-Secret-7f3a";
constexpr const char* kLocalPassword = "store-Secret-91bc";
constexpr const char* kSeriesChannel = "allSeriesInfo|publish";
constexpr std::int64_t kMinuteMs = 60'000;

// The "ACL SETUSER" lines of docs/operations.md by user name, as words.
std::map<std::string, std::vector<std::string>> DocumentedAcl() {
  // If the file cannot be opened the loop does not run and the map is empty, which the size check
  // in CreateUsers reports.
  std::ifstream doc(std::string(VORKA_SOURCE_DIR) + "/docs/operations.md");
  std::map<std::string, std::vector<std::string>> users;
  for (std::string line; std::getline(doc, line);) {
    // Only lines that begin with these words count; an indented or quoted example is passed over.
    if (!line.starts_with("ACL SETUSER ")) continue;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // Word 2 is the user name, after ACL and SETUSER. A later line for the same user replaces the
    // earlier one.
    users[words.at(2)] = words;
  }
  return users;
}

// Wall-clock time since the epoch, the scale of the timestamps in the published messages.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AclUserTest : public test_support::ServiceTest {
 protected:
  AclUserTest() : ServiceTest(test_support::kE2eConfig) {}

  // Both users as documented, but without the word `taken` (of either line).
  void CreateUsers(const std::string& taken = "") {
    // The rules are read from the guide on each call, so a change to the documented permissions is
    // tested without touching this code.
    auto acl = DocumentedAcl();
    ASSERT_EQ(acl.size(), 2u) << "docs/operations.md must give both users";
    ASSERT_TRUE(acl.contains(kUpstreamUser) && acl.contains(kLocalUser));
    for (auto& [user, words] : acl) {
      const bool upstream = user == kUpstreamUser;
      // In ACL syntax a leading > adds a password. The replacement compares whole words, so the
      // guide must have >PASSWORD as a word of its own.
      std::replace(words.begin(), words.end(), std::string(">PASSWORD"),
                   ">" + std::string(upstream ? kUpstreamPassword : kLocalPassword));
      // The default empty string removes nothing, since words split at whitespace are never empty.
      std::erase(words, taken);
      (upstream ? up_ : local_cli_).Command(words);
    }
  }

  // The service as both users, with `env` over it.
  std::unique_ptr<test_support::ChildProcess> StartAsUsers(
      std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> users = {
        {"VORKA_UPSTREAM_REDIS_up_USERNAME", kUpstreamUser},
        {"VORKA_UPSTREAM_REDIS_up_PASSWORD", kUpstreamPassword},
        {"VORKA_LOCAL_REDIS_USERNAME", kLocalUser},
        {"VORKA_LOCAL_REDIS_PASSWORD", kLocalPassword},
    };
    // Applied last so that a case can replace a default, as the wrong local password does.
    for (auto& [name, value] : env) users[name] = value;
    return Start(users);
  }

  // What the store's ACL log holds: every command it refused, one line each.
  static std::string Refusals(test_support::SyncRedis& store) {
    // Each log entry is itself an array of field names and values, which are joined with spaces.
    // An empty result means that the store has refused nothing.
    std::string text;
    for (const auto& entry : store.Command({"ACL", "LOG"}).elements) {
      for (const auto& field : entry.elements) text += field.str + " ";
      text += "\n";
    }
    return text;
  }
};

TEST_F(AclUserTest, EveryFeatureRunsWithTheDocumentedPermissionsAlone) {
  // Must come before the start, because the service logs in as these users.
  CreateUsers();
  test_support::HttpSink sink;
  const int port = test_support::FreePort();
  // Every feature switch is turned on in one process, so a permission missing for any of them can
  // show up as a refusal.
  auto vorka = StartAsUsers({{"VORKA_ACCEPTTICKER", "true"},
                             {"VORKA_ACCEPTMAX", "true"},
                             {"VORKA_ACCEPTSERIES", "true"},
                             {"VORKA_TICKERTOCANDLE", "true"},
                             {"VORKA_MAKEMAX", "true"},
                             {"VORKA_MAKESERIES", "true"},
                             {"VORKA_MAKESOFTCANDLE", "true"},
                             {"BRANO_FluentBitUrl", sink.address()},
                             {"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  // Redis keeps no published message for later subscribers, so anything sent before the service
  // listens would be lost.
  for (const char* channel : {kCandleChannel, kTickerChannel, kMaxChannel, kSeriesChannel}) {
    ASSERT_TRUE(Subscribed(channel)) << channel << vorka->Stderr();
  }

  // 40 minutes of history: enough for the 30-period average and RSI 14.
  const std::int64_t minute = NowMs() / kMinuteMs * kMinuteMs;
  // Counts down so that the oldest candle goes first and the last falls on the current minute. The
  // last argument varies between 100 and 110, for example 109 at i = 39 and 102 at i = 38, so the
  // series both rises and falls.
  for (int i = 39; i >= 0; --i) {
    Publish(kCandleChannel, test_support::CandleJson("BTC-USDT", minute - i * kMinuteMs, "2", "20",
                                                     "e2e", std::to_string(100 + (i * 7) % 11)));
  }
  // No ETH-USDT candle is published. The one expected below at the start of the minute has to be
  // made from this ticker, which is one second into it.
  Publish(kTickerChannel, test_support::TickerJson("ETH-USDT", minute + 1000));
  Publish(kMaxChannel, test_support::MaXJson("ETH-USDT", "1m", minute));
  Publish(kSeriesChannel, R"({"instID":"BTC-USDT"})");

  // The averages expected for this key need the history before it: the 30-period one covers the
  // last 30 of the 40 candles.
  const std::string latest = "candle1m|BTC-USDT|ts:" + std::to_string(minute);
  for (const std::string& key :
       {latest, "ma7|" + latest, "ma30|" + latest, std::string("BTC-USDT|5m|candleData"),
        std::string("ETH-USDT|tickerInfo"), "candle1m|ETH-USDT|ts:" + std::to_string(minute),
        "ma7|candle1m|ETH-USDT|ts:" + std::to_string(minute)}) {
    EXPECT_TRUE(Stored(key, 30s)) << key << vorka->Stderr();
  }
  // The history is published as 1m candles only, so members in the 5m set show that the service
  // derived them.
  EXPECT_TRUE(Eventually([&] {
    return local_cli_.Command({"ZCARD", "candle5m|BTC-USDT|sortedSet"}).integer > 0;
  })) << "soft candles stored"
      << vorka->Stderr();
  EXPECT_TRUE(Eventually(
      [&] {
        const auto records = sink.Records();
        return std::any_of(records.begin(), records.end(),
                           [](const auto& r) { return r.first == "/gorvane.log.rsi.1m"; });
      },
      30s))
      << vorka->Stderr();
  test_support::HttpGot health;
  // The reply is kept outside the lambda, so the body of the last attempt serves both the failure
  // message and the password search below.
  EXPECT_TRUE(Eventually([&] {
    return (health = test_support::HttpGet(port, "/healthz")).status == 200;
  })) << health.body;
  const std::string metrics = test_support::HttpGet(port, "/metrics").body;
  EXPECT_NE(metrics.find("vorka_"), std::string::npos);

  // Checked only after every feature has shown its result, so the refusal logs cover the commands
  // those features used.
  EXPECT_EQ(Refusals(local_cli_), "");
  EXPECT_EQ(Refusals(up_), "");
  const std::string log = vorka->Stderr();
  // NOPERM is the prefix Redis puts on errors for missing permissions; finding it here would show
  // a refusal that reached the service.
  EXPECT_EQ(log.find("NOPERM"), std::string::npos) << log;
  for (const std::string& output : {log, metrics, health.body}) {
    EXPECT_EQ(output.find(kUpstreamPassword), std::string::npos) << output;
    EXPECT_EQ(output.find(kLocalPassword), std::string::npos) << output;
  }
}

TEST_F(AclUserTest, ARefusalNamesTheCommandAndNoPasswordShows) {
  struct Case {
    const char* name;
    const char* taken;  // a word of the documented lines
    std::map<std::string, std::string> env;
    const char* line;  // the log line's telling part
  };
  // Two cases remove one permission word; the third keeps the documented permissions and fails at
  // login instead, through the environment.
  const Case cases[] = {
      {"no ZADD on the local store", "+zadd", {}, "no permissions to run the 'zadd' command"},
      {"no SUBSCRIBE upstream", "+subscribe", {}, "no permissions to run the 'subscribe' command"},
      {"a wrong local password",
       "",
       {{"VORKA_LOCAL_REDIS_PASSWORD", "wrong-Guess-55"}},
       "WRONGPASS invalid username-password pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ACL SETUSER adds to the rules a user already has, so without the deletion a permission from
    // the previous case would survive its removal here. Deleting a user that a store does not have
    // is harmless, which lets the loop try both names on both stores.
    for (const char* user : {kUpstreamUser, kLocalUser}) {
      for (auto* store : {&up_, &local_cli_}) store->Command({"ACL", "DELUSER", user});
    }
    CreateUsers(c.taken);
    auto vorka = StartAsUsers(c.env);
    // Candles keep coming until the line shows: the subscription may not be up yet.
    const std::int64_t minute = NowMs() / kMinuteMs * kMinuteMs;
    int polls = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          // Publishes on polls 0, 10, 20 and so on, while the log is searched on every poll.
          // Repeating the candle also gives the service a reason to run ZADD once it is
          // subscribed.
          if (polls++ % 10 == 0)
            Publish(kCandleChannel, test_support::CandleJson("BTC-USDT", minute));
          return vorka->Stderr().find(c.line) != std::string::npos;
        },
        30s))
        << vorka->Stderr();
    // Read again after the wait, so the search covers what was logged up to now, including the
    // refused login with the wrong password.
    const std::string log = vorka->Stderr();
    for (const char* secret : {kUpstreamPassword, kLocalPassword, "wrong-Guess-55"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }
}

}  // namespace
