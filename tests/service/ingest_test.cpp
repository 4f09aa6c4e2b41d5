// The binary between two real redis-servers: what the collector publishes
// upstream and what lands in the local store.
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "records/util.h"
#include "support/http_sink.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::CandleJson;
using test_support::Eventually;
using test_support::HttpSink;
using test_support::kCandleChannel;
using test_support::kTickerChannel;

// A typical test calls Start with extra environment variables, waits until Subscribed reports the
// channel, publishes, then polls the local store. The wait for Subscribed can't be skipped: Redis
// pub/sub keeps nothing for later subscribers, so a message published too early is lost and the
// following wait times out.
class IngestTest : public test_support::ServiceTest {
 protected:
  IngestTest() : ServiceTest(test_support::kE2eConfig) {}

  // Waits until the sorted-set entry of `key`, the last write of a store, is in.
  bool Scored(const std::string& set, const std::string& key, const std::string& score) {
    // The score is compared as text, so callers pass the plain decimal form, such as
    // "1700000000000". A member that isn't there yet just fails the comparison and is asked for
    // again.
    return Eventually([&] { return local_cli_.Command({"ZSCORE", set, key}).str == score; });
  }
};

TEST_F(IngestTest, PublishedCandleIsStoredWithItsReferenceAndSortedSetEntry) {
  auto vorka = Start({});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  Publish(kCandleChannel, CandleJson("ETH-USDT", 1700000000000));
  Publish(kCandleChannel, CandleJson("DOGE-USDT", 1700000000000));  // not in focus

  const std::string key = "candle1m|ETH-USDT|ts:1700000000000";
  // Waiting for the score, and not for the key, lets the reads below run once without polling,
  // since the value and its reference were written before it.
  ASSERT_TRUE(Scored("candle1m|ETH-USDT|sortedSet", key, "1700000000000")) << vorka->Stderr();
  // TTL answers in whole seconds, so the ten-second band allows for the time between the store and
  // this read. A key without an expiry answers -1 and a missing key -2, and both fail the lower
  // bound.
  const std::int64_t ttl = local_cli_.Command({"TTL", key}).integer;
  EXPECT_GT(ttl, 5990);
  EXPECT_LE(ttl, 6000);
  EXPECT_EQ(local_cli_.Command({"GET", key + "|refer"}).str, "1");
  EXPECT_NE(local_cli_.Command({"GET", key}).str.find(R"("instID":"ETH-USDT")"), std::string::npos);

  // The candle published after the foreign one is stored, so the foreign one was seen and dropped.
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000060000));
  ASSERT_TRUE(Stored("candle1m|BTC-USDT|ts:1700000060000"));
  // The pattern matches DOGE anywhere in a key name, so a leftover reference or sorted set would
  // show up as well as the candle itself.
  EXPECT_EQ(local_cli_.Command({"KEYS", "*DOGE*"}).elements.size(), 0u);
}

TEST_F(IngestTest, DemoEnvironmentListensOnSuffixedChannels) {
  auto vorka = Start({{"APP_ENV", "demoEnv"}});
  ASSERT_TRUE(Subscribed(std::string(kCandleChannel) + "-demoEnv")) << vorka->Stderr();
  // The two candles differ only in time, which tells afterwards which channel was heard. The one
  // on the plain channel goes out first, so a process listening there would have received it
  // before the one waited for.
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000000000));
  Publish(std::string(kCandleChannel) + "-demoEnv", CandleJson("BTC-USDT", 1700000060000));
  ASSERT_TRUE(Stored("candle1m|BTC-USDT|ts:1700000060000")) << vorka->Stderr();
  EXPECT_EQ(local_cli_.Command({"EXISTS", "candle1m|BTC-USDT|ts:1700000000000"}).integer, 0);
}

TEST_F(IngestTest, TickerIsStoredAndBecomesAOneMinuteCandleWhenSwitchedOn) {
  auto vorka = Start(
      {{"VORKA_ACCEPTTICKER", "true"}, {"VORKA_TICKERTOCANDLE", "true"}, {"HOSTNAME", "host7"}});
  ASSERT_TRUE(Subscribed(kTickerChannel)) << vorka->Stderr();
  // The time is deliberately the last millisecond of no minute: 1700000059999 is 19999 ms past
  // 1700000040000, a multiple of 60000, so the candle below must carry the rounded-down minute and
  // not the ticker's own time.
  Publish(kTickerChannel, R"({"instID":"BTC-USDT","last":43000.5,"ts":1700000059999})");

  ASSERT_TRUE(Stored("BTC-USDT|tickerInfo")) << vorka->Stderr();
  EXPECT_NE(local_cli_.Command({"GET", "BTC-USDT|tickerInfo"}).str.find(R"("last":43000.5)"),
            std::string::npos);
  const std::string key = "candle1m|BTC-USDT|ts:1700000040000";
  ASSERT_TRUE(Stored(key)) << vorka->Stderr();
  const std::string stored = local_cli_.Command({"GET", key}).str;
  // A ticker knows a single price, so only position 4 of the array, the close, is filled with its
  // last value. The remaining numbers are "-1", and position 0 repeats the minute used in the key.
  EXPECT_NE(stored.find(R"("Data":["1700000040000","-1","-1","-1","43000.5","-1","-1"])"),
            std::string::npos)
      << stored;
  // The part after the bar is the HOSTNAME given to Start, which is why the test sets it and
  // doesn't rely on the machine's name.
  EXPECT_NE(stored.find(R"("from":"tickerInfo|host7")"), std::string::npos) << stored;
  EXPECT_NE(vorka->Stderr().find("start subscribe core.TICKERINFO_PUBLISH"), std::string::npos);
}

TEST_F(IngestTest, TickerStaysATickerWithoutTheExactSwitch) {
  // The capital T is the point of the test: "True" must leave the conversion off, while "true"
  // switches it on in the test above.
  auto vorka = Start({{"VORKA_ACCEPTTICKER", "true"}, {"VORKA_TICKERTOCANDLE", "True"}});
  ASSERT_TRUE(Subscribed(kTickerChannel)) << vorka->Stderr();
  Publish(kTickerChannel, R"({"instID":"BTC-USDT","last":1.5,"ts":1700000000000})");
  ASSERT_TRUE(Stored("BTC-USDT|tickerInfo"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(local_cli_.Command({"EXISTS", "candle1m|BTC-USDT|ts:1700000000000"}).integer, 0);
  EXPECT_EQ(vorka->Stderr().find("tickerToCandle"), std::string::npos);
}

TEST_F(IngestTest, BadPayloadsNeverStopTheService) {
  auto vorka = Start({{"VORKA_ACCEPTTICKER", "true"}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  ASSERT_TRUE(Subscribed(kTickerChannel)) << vorka->Stderr();
  // Both channels get each payload, so each decoder meets an empty text, text that isn't JSON, a
  // wrong root type, wrong field types, an empty array, a numeric time where the array otherwise
  // holds strings, and fields that aren't numbers.
  for (const char* payload :
       {"", "not json", "[1,2]", "{\"instID\": 5, \"Data\": \"x\"}",
        R"({"instID":"BTC-USDT","period":"1m","Data":[]})",
        R"({"instID":"BTC-USDT","period":"1m","Data":[1700000000000,"1","1","1","1","1","1"]})",
        R"({"instID":"BTC-USDT","period":"","Data":["x","a","b","c","d","e","f"]})"}) {
    Publish(kCandleChannel, payload);
    Publish(kTickerChannel, payload);
  }
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000120000, "0", "0"));  // rejected price
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000180000));
  // This good candle was published last, so its arrival shows that the service still works after
  // the bad input, and gives the absence check below something to wait for.
  ASSERT_TRUE(Stored("candle1m|BTC-USDT|ts:1700000180000")) << vorka->Stderr();
  EXPECT_TRUE(vorka->Running());
  EXPECT_EQ(local_cli_.Command({"EXISTS", "candle1m|BTC-USDT|ts:1700000120000"}).integer, 0);
  EXPECT_NE(vorka->Stderr().find("level=warning msg=\"tickerInfo payload unmarshal err: "),
            std::string::npos);
}

TEST_F(IngestTest, UnreachableUpstreamStopsTheProcess) {
  // The server is stopped before the process starts, so the very first connection fails. This is
  // the opposite case to the restart test below, where an established subscription is lost and the
  // process has to carry on.
  upstream_.Stop();
  auto vorka = Start({});
  const auto status = vorka->WaitExit(20s);
  // An empty status means the process was still running after 20 seconds. It has to be ruled out
  // before the value is dereferenced.
  ASSERT_TRUE(status.has_value()) << vorka->Stderr();
  EXPECT_NE(*status, 0);
  EXPECT_NE(vorka->Stderr().find("modules::LoopSubscribe"), std::string::npos) << vorka->Stderr();
}

TEST_F(IngestTest, SubscriptionResumesAfterUpstreamRestart) {
  auto vorka = Start({});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  upstream_.Restart();
  // A restarted server starts without subscribers, so this second wait succeeds only once the
  // process has subscribed again. Publishing before that would lose the candle.
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000240000));
  ASSERT_TRUE(Stored("candle1m|BTC-USDT|ts:1700000240000")) << vorka->Stderr();
}

TEST_F(IngestTest, SoftCandleIsPostedToTheCollectorUnderItsPeriodsTag) {
  // Declared before the process handle, so it is destroyed after it and the address stays valid
  // for as long as the handle lives.
  HttpSink sink;
  auto vorka = Start({{"BRANO_FluentBitUrl", sink.address()}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  // Only an origin that begins with the whole word "soft" is to be shipped. "sof" is too short and
  // "e2e|soft" has the word in the wrong place, while "soft|BTC-USDT|1m" and "soft" both qualify,
  // leaving the candles at 1700000120000 and 1700000180000.
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000000000, "2", "20", "sof"));
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000060000, "2", "20", "e2e|soft"));
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000120000, "2", "20", "soft|BTC-USDT|1m"));
  Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000180000, "2", "20", "soft"));

  // Candles go to the shipping queue in the order they were saved, so a
  // wrongly shipped one would be among the first two records.
  ASSERT_TRUE(sink.WaitForRecords(2, 10s)) << vorka->Stderr();
  for (const auto& request : sink.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
  }
  const auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> ids;
  for (const auto& [target, record] : records) {
    EXPECT_EQ(target, "/gorvane.log.candle.1m");
    // The first 32 characters take in the opening {"_id":" (8 characters), an id of 23 characters
    // and its closing quote, which is what the expected strings hold. A set is used because the
    // two records may arrive in either order.
    ids.insert(record.substr(0, 32));
  }
  // The id is the hash of instrument, period and time joined without separators, so a change to
  // that order or format changes the identity under which the collector receives a candle.
  const std::set<std::string> expected = {
      R"({"_id":")" + core::HashString("BTC-USDT1m1700000120000") + '"',
      R"({"_id":")" + core::HashString("BTC-USDT1m1700000180000") + '"'};
  EXPECT_EQ(ids, expected) << records[0].second;
  EXPECT_TRUE(vorka->WaitFor("start writelog: gorvane.log.candle.1m", 5s)) << vorka->Stderr();
}

// Thirty minutes of one instrument with every feature on: moving averages are
// stored, RSI, moving averages and the derived five-minute candles reach the
// collector, and the candles go into the in-memory series.
TEST_F(IngestTest, StoredCandlesFeedIndicatorsSoftCandlesAndTheSeries) {
  HttpSink sink;
  auto vorka = Start({{"VORKA_MAKEMAX", "true"},
                      {"VORKA_MAKESERIES", "true"},
                      {"VORKA_MAKESOFTCANDLE", "true"},
                      {"BRANO_FluentBitUrl", sink.address()}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  // Recent minutes from a five-minute boundary on: range reads drop members
  // older than their retention window, which is counted back from now.
  constexpr std::int64_t kMinute = 60000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Rounding down to five minutes and going back thirty gives six whole five-minute periods that
  // are already over. With now at 1700000123456 the boundary is 1700000100000 and start is
  // 1699998300000.
  const std::int64_t start = now / (5 * kMinute) * (5 * kMinute) - 30 * kMinute;
  for (int i = 0; i < 30; ++i) {
    // Rising closes with a dip every third minute, so gains and losses both occur.
    const std::string close = std::to_string(100 + i - (i % 3 == 0 ? 2 : 0));
    Publish(kCandleChannel, CandleJson("BTC-USDT", start + i * kMinute, "2", "20", "e2e", close));
  }
  const std::string last = std::to_string(start + 29 * kMinute);
  ASSERT_TRUE(Stored("ma7|candle1m|BTC-USDT|ts:" + last)) << vorka->Stderr();
  ASSERT_TRUE(Scored("ma30|candle1m|BTC-USDT|sortedSet", "ma30|candle1m|BTC-USDT|ts:" + last, last))
      << vorka->Stderr();
  // The last five-minute candle starts at minute 25 and is built from minutes 25 to 29.
  ASSERT_TRUE(Stored("candle5m|BTC-USDT|ts:" + std::to_string(start + 25 * kMinute)));
  // Only the last of the thirty candles has thirty closes to average, so exactly one MA30 may
  // exist. A second entry would mean that an average was made from too short a history.
  EXPECT_EQ(local_cli_.Command({"ZCARD", "ma30|candle1m|BTC-USDT|sortedSet"}).integer, 1);

  const auto shipped = [&](const std::string& target) {
    for (const auto& request : sink.Requests()) {
      if (request.target == target) return true;
    }
    return false;
  };
  for (const char* target : {"/gorvane.log.maX.1m", "/gorvane.log.rsi.1m",
                             "/gorvane.log.stockRsi.1m", "/gorvane.log.candle.5m"}) {
    EXPECT_TRUE(Eventually([&] { return shipped(target); })) << target << vorka->Stderr();
  }
  EXPECT_NE(vorka->Stderr().find("RPushSample spjs: "), std::string::npos);
  EXPECT_TRUE(vorka->Running());

  // The MA7 and MA30 of the last candle reach the collector as two records:
  // the count is part of their identity.
  std::map<std::int64_t, std::string> ids;  // by count
  // The map outlives the polls, so the two records may turn up in different rounds, and a record
  // seen again just overwrites its own entry. Filtering on the last candle's time leaves out the
  // averages of earlier minutes.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [target, record] : sink.Records()) {
      const boost::json::object max = boost::json::parse(record).as_object();
      if (target == "/gorvane.log.maX.1m" && std::to_string(max.at("ts").as_int64()) == last) {
        ids[max.at("count").as_int64()] = max.at("_id").as_string().c_str();
      }
    }
    return ids.size() == 2;
  })) << vorka->Stderr();
  EXPECT_EQ(ids[7], core::HashString("BTC-USDT|1m|" + last + "|7"));
  EXPECT_EQ(ids[30], core::HashString("BTC-USDT|1m|" + last + "|30"));
}

// Seven closes of 1e308 average to infinity, which JSON cannot carry: the
// sample is refused, neither stored nor shipped.
TEST_F(IngestTest, MovingAverageThatIsNotFiniteIsRefused) {
  HttpSink sink;
  auto vorka = Start({{"VORKA_MAKEMAX", "true"}, {"BRANO_FluentBitUrl", sink.address()}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  constexpr std::int64_t kMinute = 60000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t start = now / kMinute * kMinute - 7 * kMinute;
  for (int i = 0; i < 7; ++i) {
    // A double ends near 1.8e308, so a running sum overflows at the second close, when it reaches
    // 2e308. Each close alone is still a finite number, so the candles themselves are accepted.
    Publish(kCandleChannel, CandleJson("BTC-USDT", start + i * kMinute, "2", "20", "e2e", "1e308"));
  }
  // An average needs seven closes, so this line can't appear before the last candle is handled. It
  // is also the signal that the store may now be checked for absence.
  ASSERT_TRUE(vorka->WaitFor("level=error msg=\"max SetToKey err: data is block\"", 30s))
      << vorka->Stderr();
  EXPECT_EQ(local_cli_.Command({"KEYS", "ma7|*"}).elements.size(), 0u);
  for (const auto& request : sink.Requests()) {
    EXPECT_NE(request.target, "/gorvane.log.maX.1m") << request.body;
  }
}

// A moving average received upstream takes the same road as a computed one:
// stored under its key and sorted set, and shipped.
TEST_F(IngestTest, UpstreamMovingAverageIsStoredAndShipped) {
  HttpSink sink;
  auto vorka = Start({{"VORKA_ACCEPTMAX", "true"}, {"BRANO_FluentBitUrl", sink.address()}});
  ASSERT_TRUE(Subscribed("allMaxes|publish")) << vorka->Stderr();
  // No candle is published in this test, so the average can only come from this payload. Its
  // count, period, instrument and time form the key: 7, 1m, BTC-USDT and 1700000000000 give
  // ma7|candle1m|BTC-USDT|ts:1700000000000.
  Publish("allMaxes|publish",
          R"({"instID":"BTC-USDT","period":"1m","ts":1700000000000,"avgVal":42.5,"count":7,)"
          R"("data":[1700000000000,42.5],"from":"\"up\""})");
  const std::string key = "ma7|candle1m|BTC-USDT|ts:1700000000000";
  ASSERT_TRUE(Scored("ma7|candle1m|BTC-USDT|sortedSet", key, "1700000000000")) << vorka->Stderr();
  // Shipping happens apart from the store, so the request is waited for separately, and index 0
  // below is valid only after this wait.
  ASSERT_TRUE(sink.WaitForRequests(1, 10s)) << vorka->Stderr();
  EXPECT_EQ(sink.Requests()[0].target, "/gorvane.log.maX.1m");
  EXPECT_NE(sink.Requests()[0].body.find(R"("avgVal":42.5)"), std::string::npos);
}

}  // namespace
