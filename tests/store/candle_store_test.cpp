#include "store/candle_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/json.h"
#include "records/admitted_candle.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/util.h"
#include "support/log_capture.h"
#include "support/store_fixture.h"

namespace core {
namespace {

using platform::json::Value;

constexpr const char* kKey = "candle1m|INST1|ts:1700000000000";
constexpr const char* kRefer = "candle1m|INST1|ts:1700000000000|refer";
constexpr const char* kSet = "candle1m|INST1|sortedSet";

std::vector<Value> Texts(std::initializer_list<const char*> texts) {
  std::vector<Value> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

std::shared_ptr<Candle> MakeCandle(std::string period, std::vector<Value> data) {
  auto c = std::make_shared<Candle>();
  c->InstID = "INST1";
  c->Period = std::move(period);
  c->From = "upstream";
  c->Data = std::move(data);
  return c;
}

std::shared_ptr<Candle> Upstream1m() {
  return MakeCandle("1m", Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "15"}));
}

class CandleStoreTest : public test_support::LocalStoreTest {
 protected:
  // The candle through admission and, if admitted, the store, as the save path takes it.
  std::pair<std::vector<Value>, platform::Error> Store(const Candle& c) {
    auto [admitted, err] = AdmittedCandle::Admit(c);
    if (!admitted) return {c.Data.value_or(std::vector<Value>{}), err};
    return Run(store_.Save(*admitted));
  }
};

// A store that refuses one of the commands (by ACL, as deterministic as a
// paused or loading store is not): the candle is lost with one error line
// naming its key, no member points at a key that may not exist, and what is
// left of its reference lets the candle's next store index it.
TEST_F(CandleStoreTest, RefusedCommandLosesTheCandleWithOneLineAndNoMember) {
  struct Case {
    const char* name;
    std::vector<std::string> refusal;  // ACL rules of the default user
    const char* line;
    bool key_written;
  };
  const Case cases[] = {
      {"SET", {"-set"}, "candle lost: candle1m|INST1|ts:1700000000000 SET: NOPERM", false},
      {"the reference key",
       {"resetkeys", std::string("~") + kKey, std::string("~") + kSet},
       "sample lost: candle1m|INST1|ts:1700000000000 GETSET: NOPERM",
       true},
      {"ZADD", {"-zadd"}, "err of ma7|ma30 add to redis:NOPERM", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redis({"FLUSHALL"});
    std::vector<std::string> acl = {"ACL", "SETUSER", "default", "+@all"};
    acl.insert(acl.end(), c.refusal.begin(), c.refusal.end());
    Redis(acl);
    test_support::LogCapture log;
    auto [data, err] = Store(*Upstream1m());
    Redis({"ACL", "SETUSER", "default", "+@all", "allkeys"});
    EXPECT_TRUE(err.ok()) << "store failures are logged, not returned: " << err.message();
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    EXPECT_EQ(log.Count("sortedSet added to redis"), 0) << log.Text();
    EXPECT_EQ(RedisInt({"ZCARD", kSet}), 0);
    EXPECT_EQ(RedisInt({"EXISTS", kKey}), c.key_written ? 1 : 0);

    ASSERT_TRUE(Store(*Upstream1m()).second.ok());
    EXPECT_EQ(RedisText({"ZSCORE", kSet, kKey}), "1700000000000");
    EXPECT_EQ(RedisText({"GET", kRefer}), "1");
  }
}

// What a store paused past the time limit left once it ran the commands that
// timed out, in earlier builds: the key and a reference claimed but never
// confirmed ("0"), and no member. The next store adds the member; a confirmed
// reference ("1") is trusted.
TEST_F(CandleStoreTest, AnUnconfirmedReferenceHasItsMemberAddedByTheNextStore) {
  Redis({"SET", kKey, "{}", "EX", "6000"});
  Redis({"SET", kRefer, "0", "EX", "6000"});
  test_support::LogCapture log;
  ASSERT_TRUE(Store(*Upstream1m()).second.ok());
  EXPECT_EQ(RedisText({"ZSCORE", kSet, kKey}), "1700000000000");
  EXPECT_EQ(RedisText({"GET", kRefer}), "1");
  EXPECT_GT(RedisInt({"TTL", kRefer}), 5990);
  EXPECT_EQ(log.Count(std::string("sortedSet added to redis:1") + kKey), 1) << log.Text();

  // The member already there: added again, which changes nothing.
  Redis({"SET", kRefer, "0", "EX", "6000"});
  ASSERT_TRUE(Store(*Upstream1m()).second.ok());
  EXPECT_EQ(RedisInt({"ZCARD", kSet}), 1);
  EXPECT_EQ(log.Count(std::string("sortedSet added to redis:0") + kKey), 1) << log.Text();
}

TEST_F(CandleStoreTest, StoresKeyReferenceAndSortedSetMember) {
  auto candle = Upstream1m();
  test_support::LogCapture log;
  auto [data, err] = Store(*candle);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(data, *candle->Data);

  // The JSON with its start in Shanghai time and the write time stamped.
  const std::string json = RedisText({"GET", kKey});
  EXPECT_TRUE(json.starts_with(
      R"({"_id":"","instID":"INST1","period":"1m","Data":["1700000000000","1","2","0.5","1.5",)"
      R"("10","15"],"from":"upstream","timeStamp":"2023-11-15T06:13:20+08:00","lastUpdate":")"))
      << json;
  EXPECT_TRUE(
      json.ends_with(R"(","open":1,"high":2,"low":0.5,"close":1.5,"volCcy":15,"confirm":false})"))
      << json;
  Candle stored;
  ASSERT_TRUE(platform::json::Decode(json, stored).ok());
  EXPECT_FALSE(stored.LastUpdate.IsZero());

  // floor(100 * sqrt(1)) minutes, on both keys.
  EXPECT_GT(RedisInt({"PTTL", kKey}), 5'990'000);
  EXPECT_LE(RedisInt({"PTTL", kKey}), 6'000'000);
  EXPECT_EQ(RedisText({"GET", kRefer}), "1");
  EXPECT_GT(RedisInt({"PTTL", kRefer}), 5'990'000);
  EXPECT_LE(RedisInt({"PTTL", kRefer}), 6'000'000);
  EXPECT_EQ(RedisText({"ZSCORE", kSet, kKey}), "1700000000000");
  EXPECT_EQ(RedisInt({"ZCARD", kSet}), 1);
  EXPECT_EQ(RedisInt({"TTL", kSet}), -1);

  EXPECT_EQ(log.Count(std::string("sortedSet added to redis:1") + kKey), 1) << log.Text();
  EXPECT_EQ(log.Count("setToKey:candle1m|INST1|ts:1700000000000ts: price: 1.5from:upstream"), 1)
      << log.Text();
  // The caller's record is not stamped: other tasks share it.
  EXPECT_TRUE(candle->Timestamp.IsZero());
  EXPECT_TRUE(candle->LastUpdate.IsZero());
}

// Until the client knows the server's version the reference is read with GET
// and renewed with EXPIRE, afterwards with one GETEX: the store holds the same
// either way.
TEST_F(CandleStoreTest, TheReferenceReadEitherWayStoresTheSame) {
  ASSERT_EQ(client_->server_version(), platform::redis::ServerVersion{});
  ASSERT_TRUE(Store(*Upstream1m()).second.ok());
  const std::string before = RedisText({"INFO", "commandstats"});
  EXPECT_EQ(before.find("cmdstat_getex:"), std::string::npos) << before;
  EXPECT_NE(before.find("cmdstat_get:calls=1,"), std::string::npos) << before;

  auto later = Upstream1m();
  (*later->Data)[0] = Value("1700000060000");
  ASSERT_TRUE(Store(*later).second.ok());
  EXPECT_NE(RedisText({"INFO", "commandstats"}).find("cmdstat_getex:calls=1,"), std::string::npos);

  for (const std::string key : {kKey, "candle1m|INST1|ts:1700000060000"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(RedisText({"GET", key + "|refer"}), "1");
    EXPECT_GT(RedisInt({"PTTL", key + "|refer"}), 5'990'000);
    EXPECT_LE(RedisInt({"PTTL", key + "|refer"}), 6'000'000);
    EXPECT_GT(RedisInt({"PTTL", key}), 5'990'000);
    EXPECT_EQ(RedisText({"ZSCORE", kSet, key}), key.substr(key.size() - 13));
  }
}

// Read with GETEX, or with GET and EXPIRE where the store refuses GETEX (an
// ACL line from before it was needed; the shard then keeps to GET, saying so
// once): a new key is indexed, a confirmed reference skips the ZADD and is
// renewed, and an earlier build's unconfirmed "0" has its member added.
TEST_F(CandleStoreTest, EitherReadOfTheReferenceIndexesRenewsAndTakesOldClaims) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "GETEX refused" : "GETEX");
    Redis({"FLUSHALL"});
    Redis({"CONFIG", "RESETSTAT"});
    Redis({"ACL", "SETUSER", "default", refused ? "-getex" : "+getex"});
    test_support::LogCapture log;
    const auto indexed = [&] {
      EXPECT_EQ(RedisText({"ZSCORE", kSet, kKey}), "1700000000000");
      EXPECT_EQ(RedisText({"GET", kRefer}), "1");
      EXPECT_GT(RedisInt({"PTTL", kRefer}), 5'990'000);
    };
    ASSERT_TRUE(Store(*Upstream1m()).second.ok());
    indexed();

    Redis({"EXPIRE", kRefer, "10"});
    ASSERT_TRUE(Store(*Upstream1m()).second.ok());
    EXPECT_EQ(log.Count("refName exist"), 1) << log.Text();
    indexed();

    Redis({"ZREM", kSet, kKey});
    Redis({"SET", kRefer, "0", "EX", "10"});
    ASSERT_TRUE(Store(*Upstream1m()).second.ok());
    indexed();

    const std::string stats = RedisText({"INFO", "commandstats"});
    EXPECT_EQ(stats.find("cmdstat_getex:calls=3,") != std::string::npos, !refused) << stats;
    EXPECT_EQ(stats.find("rejected_calls=1,") != std::string::npos, refused) << stats;
    EXPECT_EQ(log.Count("local store refuses GETEX"), refused ? 1 : 0) << log.Text();
    EXPECT_EQ(log.Count("sample lost"), 0) << log.Text();
  }
  Redis({"ACL", "SETUSER", "default", "+getex"});
}

TEST_F(CandleStoreTest, SecondStoreRewritesKeyAndRenewsReferenceOnly) {
  ASSERT_TRUE(Store(*Upstream1m()).second.ok());
  Redis({"EXPIRE", kRefer, "10"});

  auto update = Upstream1m();
  (*update->Data)[4] = Value("1.6");
  test_support::LogCapture log;
  ASSERT_TRUE(Store(*update).second.ok());

  Candle stored;
  ASSERT_TRUE(platform::json::Decode(RedisText({"GET", kKey}), stored).ok());
  EXPECT_EQ((*stored.Data)[4], Value("1.6"));
  EXPECT_GT(RedisInt({"TTL", kRefer}), 5990);
  EXPECT_EQ(RedisInt({"ZCARD", kSet}), 1);
  // A re-store is routine, so its line is no error.
  EXPECT_EQ(log.Count(std::string("level=debug msg=\"refName exist: ") + kRefer + "\""), 1)
      << log.Text();
  EXPECT_EQ(log.Count("sortedSet added to redis:"), 0) << log.Text();
}

TEST_F(CandleStoreTest, ConcurrentStoresEnterTheMemberOnce) {
  const AdmittedCandle candle = *AdmittedCandle::Admit(*Upstream1m()).first;
  test_support::LogCapture log;
  std::vector<boost::asio::awaitable<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        [](CandleStore& store, const AdmittedCandle& c) -> boost::asio::awaitable<void> {
          auto [data, err] = co_await store.Save(c);
          EXPECT_TRUE(err.ok()) << err.message();
        }(store_, candle));
  }
  test_support::RunAllAsync(io_, std::move(tasks));
  // Those that found the reference not yet confirmed add the member again,
  // which changes nothing.
  EXPECT_EQ(log.Count("sortedSet added to redis:1"), 1) << log.Text();
  EXPECT_EQ(RedisInt({"ZCARD", kSet}), 1);
  EXPECT_EQ(RedisText({"GET", kRefer}), "1");
}

TEST_F(CandleStoreTest, KeyAndExpirationFollowTimeAndPeriod) {
  struct Case {
    const char* period;
    const char* ts;
    const char* key;
    std::int64_t ttl;  // seconds
  };
  const Case cases[] = {
      {"1m", "01700000000000", "candle1m|INST1|ts:1700000000000", 6000},
      {"5m", "1700000000000", "candle5m|INST1|ts:1700000000000", 49 * 5 * 60},
      {"1H", "1700000000000", "candle1H|INST1|ts:1700000000000", 49 * 3600},
      {"1D", "1700000000000", "candle1D|INST1|ts:1700000000000", 49 * 86400},
  };
  for (const Case& c : cases) {
    auto candle = MakeCandle(c.period, Texts({c.ts, "1", "2", "0.5", "1.5", "10", "15"}));
    ASSERT_TRUE(Store(*candle).second.ok()) << c.period << " " << c.ts;
    const std::int64_t ttl = RedisInt({"TTL", c.key});
    EXPECT_GT(ttl, c.ttl - 10) << c.key;
    EXPECT_LE(ttl, c.ttl) << c.key;
    const std::string set =
        std::string(c.key).substr(0, std::string(c.key).find("ts:")) + "sortedSet";
    EXPECT_FALSE(RedisText({"ZSCORE", set, c.key}).empty()) << c.key;
  }
}

// A start that reads as 0 (the key would end in ts:0) and a period that gives
// no positive number of minutes (a key without expiration) are refused before
// any key is built.
TEST_F(CandleStoreTest, KeysWithoutAStartOrAnExpirationAreNeverWritten) {
  struct Case {
    const char* period;
    const char* ts;
  };
  for (const Case& c :
       {Case{"1m", "abc"}, Case{"1s", "1700000000000"}, Case{"-5m", "1700000000000"}}) {
    auto candle = MakeCandle(c.period, Texts({c.ts, "1", "2", "0.5", "1.5", "10", "15"}));
    const platform::Error err = Store(*candle).second;
    EXPECT_EQ(err.kind(), platform::Error::Kind::kRefused) << c.period << " " << c.ts;
    EXPECT_EQ(RedisInt({"DBSIZE"}), 0) << c.period << " " << c.ts;
  }
}

TEST_F(CandleStoreTest, TickerCandleWithUnitVolumesIsStored) {
  auto candle = MakeCandle("1m", Texts({"1700000000000", "-1", "-1", "-1", "42.5", "-1", "-1"}));
  test_support::LogCapture log;
  ASSERT_TRUE(Store(*candle).second.ok());
  // The typed fields say what Data says, its markers included.
  const std::string json = RedisText({"GET", kKey});
  EXPECT_TRUE(
      json.ends_with(R"("open":-1,"high":-1,"low":-1,"close":42.5,"volCcy":-1,"confirm":false})"))
      << json;
  EXPECT_EQ(log.Count("ts: price: 1from:upstream"), 1) << log.Text();
}

TEST_F(CandleStoreTest, RejectedCandlesStoreNothing) {
  auto short_data = Texts({"1700000000000", "1", "2", "0.5", "1.5", "10"});
  auto numeric_time = Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "15"});
  numeric_time[0] = Value(1.7e12);
  struct Case {
    const char* name;
    std::optional<std::vector<Value>> data;
    const char* error;  // nullptr: any error
  };
  const Case cases[] = {
      {"zero volumes", Texts({"1700000000000", "1", "2", "0.5", "1.5", "0", "0"}), "price有问题"},
      {"negative price", Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "-15"}),
       "price有问题"},
      {"unparsable quote volume", Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "x"}),
       "price有问题"},
      // The parser reads these as numbers; no comparison of prices catches them.
      {"NaN open", Texts({"1700000000000", "NaN", "2", "0.5", "1.5", "10", "15"}), "price有问题"},
      {"Infinity high", Texts({"1700000000000", "1", "Infinity", "0.5", "1.5", "10", "15"}),
       "price有问题"},
      {"-Infinity low", Texts({"1700000000000", "1", "2", "-Infinity", "1.5", "10", "15"}),
       "price有问题"},
      {"nan close", Texts({"1700000000000", "1", "2", "0.5", "nan", "10", "15"}), "price有问题"},
      {"unparsable close", Texts({"1700000000000", "1", "2", "0.5", "x", "10", "15"}),
       "price有问题"},
      {"infinite base volume", Texts({"1700000000000", "1", "2", "0.5", "1.5", "inf", "15"}),
       "price有问题"},
      {"quote volume overflow", Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "1e400"}),
       "price有问题"},
      {"six elements", short_data, nullptr},
      {"numeric time", numeric_time, nullptr},
      {"empty Data", std::vector<Value>{}, nullptr},
      {"no Data", std::nullopt, nullptr},
  };
  test_support::LogCapture log;
  int price_lines = 0;
  for (const Case& c : cases) {
    auto candle = MakeCandle("1m", c.data.value_or(std::vector<Value>{}));
    candle->Data = c.data;
    auto [data, err] = Store(*candle);
    EXPECT_EQ(err.kind(), platform::Error::Kind::kRefused) << c.name;
    if (c.error) {
      EXPECT_EQ(err.message(), c.error) << c.name;
      EXPECT_EQ(log.Count("price有问题"), ++price_lines) << c.name << log.Text();
    }
    EXPECT_EQ(data, c.data.value_or(std::vector<Value>{})) << c.name;
    EXPECT_EQ(RedisInt({"DBSIZE"}), 0) << c.name;
  }
}

// JSON has no infinity or NaN: a candle holding one (past the elements read)
// is refused rather than stored with nulls in their place.
TEST_F(CandleStoreTest, ACandleThatCannotBeWrittenAsJsonIsRefused) {
  auto candle = Upstream1m();
  candle->Data->push_back(Value(std::numeric_limits<double>::infinity()));
  test_support::LogCapture log;
  auto [data, err] = Store(*candle);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(RedisInt({"DBSIZE"}), 0);
  EXPECT_EQ(log.Count("level=error msg=\"candle Save to String err:json: unsupported value for "),
            1)
      << log.Text();
}

TEST_F(CandleStoreTest, MovingAverageKeyAndPeriodAlignment) {
  Configure(R"({"softCandleSegmentList": [
      {"seg": "1m", "startTime": "2020-01-01 00:00.000", "enabled": true}]})");
  MaX m;
  m.InstID = "INST1";
  m.Period = "1m";
  m.Count = 7;
  m.Ts = 1'700'000'010'000;  // 30 s past the minute 1699999980000
  m.AvgVal = 4;
  m.From = "upstream";
  m.Data = std::vector<Value>{Value(std::int64_t{m.Ts}), Value(4.0), Value(7.0)};
  test_support::LogCapture log;
  auto [data, err] = Run(store_.Save(m));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(data, *m.Data);
  EXPECT_EQ(m.Ts, 1'700'000'010'000);  // the caller's copy is untouched

  // The key keeps the given time; the stored "ts" and the score the corrected one.
  const std::string key = "ma7|candle1m|INST1|ts:1700000010000";
  MaX stored;
  ASSERT_TRUE(platform::json::Decode(RedisText({"GET", key}), stored).ok());
  EXPECT_EQ(stored.Ts, 1'699'999'980'000);
  EXPECT_EQ(stored.From, "upstream");
  EXPECT_EQ(RedisText({"ZSCORE", "ma7|candle1m|INST1|sortedSet", key}), "1699999980000");
  EXPECT_GT(RedisInt({"TTL", key}), 49 * 60 - 10);
  EXPECT_LE(RedisInt({"TTL", key}), 49 * 60);
  EXPECT_EQ(RedisText({"GET", key + "|refer"}), "1");
  EXPECT_EQ(log.Count("candles时间戳有问题  应该: "), 1) << log.Text();
  EXPECT_EQ(log.Count("实际:1700000010000"), 1) << log.Text();
}

// A sample it does not take is refused with nothing sent; a SET the store
// fails is returned with the client's kind.
TEST_F(CandleStoreTest, MovingAverageFailuresSayTheirKind) {
  MaX m;
  m.InstID = "INST1";
  m.Period = "1m";
  m.Count = 7;
  m.Ts = 1'700'000'040'000;
  m.Data = std::vector<Value>{Value(std::int64_t{m.Ts}), Value(4.0), Value(7.0)};
  struct Case {
    const char* name;
    MaX max;
    bool refuse_set;  // by ACL
    platform::Error::Kind kind;
    const char* message;  // nullptr: any
  };
  MaX no_period = m;
  no_period.Period = "";
  MaX infinite = m;
  infinite.AvgVal = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"no period", no_period, false, platform::Error::Kind::kRefused, "period没有设置"},
      {"not finite", infinite, false, platform::Error::Kind::kRefused, "data is block"},
      {"SET refused", m, true, platform::Error::Kind::kStore, nullptr},
  };
  for (const Case& c : cases) {
    if (c.refuse_set) Redis({"ACL", "SETUSER", "default", "-set"});
    const auto before = client_->stats().commands;
    auto [data, err] = Run(store_.Save(c.max));
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << err.message();
    if (c.message) {
      EXPECT_EQ(err.message(), c.message) << c.name;
      EXPECT_EQ(client_->stats().commands, before) << c.name;
    }
  }
}

}  // namespace
}  // namespace core
