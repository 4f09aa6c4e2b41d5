/*
 * Checks reads of candle and MaX ranges against a Redis store. Tests write values and sorted set
 * members, read a window ending at a given time, and compare the list, the error, the log lines
 * and the number of commands sent. A read that finds members takes three commands, prune, range
 * and MGET; an empty range stops after two, and a refused candle read sends none. The second
 * fixture builds on the first for names under the `ma7|` prefix.
 */
#include "store/range_read.h"

#include <gtest/gtest.h>

#include "indicators/indicator_candle_read.h"
#include "platform/json/json.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/util.h"
#include "store/candle_store.h"
#include "support/log_capture.h"
#include "support/store_fixture.h"

namespace core {
namespace {

namespace ptime = platform::time;
using platform::json::Value;

constexpr std::int64_t kMinute = 60'000;
// The members of this set are the names built by KeyAt, not the values themselves, so a read needs
// a range first and then an MGET.
constexpr const char* kSet = "candle1m|INST1|sortedSet";

class RangeReadTest : public test_support::LocalStoreTest {
 protected:
  // A recent minute, so that nothing is pruned as too old.
  RangeReadTest() : t0_(ptime::Now().UnixMillis() / kMinute * kMinute - 10 * kMinute) {}

  static std::string KeyAt(std::int64_t ms) { return "candle1m|INST1|ts:" + std::to_string(ms); }

  // Stores a 1m candle as the service does; `data_ms` is the time inside its
  // JSON, normally the same as its score.
  void StoreCandle(std::int64_t ms, std::optional<std::int64_t> data_ms = std::nullopt) {
    Candle c;
    c.InstID = "INST1";
    c.Period = "1m";
    c.Data = std::vector<Value>{Value(std::to_string(data_ms.value_or(ms))),
                                Value("1"),
                                Value("2"),
                                Value("0.5"),
                                Value("1.5"),
                                Value("10"),
                                Value("15")};
    const std::string json = platform::json::Encode(c);
    Redis({"SET", KeyAt(ms), json});
    // The member is the key's name and its score the time. Value and member are separate entries,
    // so a test can delete or rewrite one and leave the other.
    Redis({"ZADD", kSet, std::to_string(ms), KeyAt(ms)});
  }

  ptime::ZonedTime At(std::int64_t ms) { return ptime::FromUnixMillis(ms, ptime::Local()); }

  // The times inside the records, not their scores. An absent List gives an empty result, but each
  // record listed needs a non-empty Data.
  std::vector<std::int64_t> Times(const CandleList& list) {
    std::vector<std::int64_t> out;
    for (const auto& c : list.List.value_or(std::vector<std::shared_ptr<Candle>>{})) {
      out.push_back(ToInt64(c->Data->front()));
    }
    return out;
  }

  // A whole minute, 10 to 11 minutes before the test began: at 1'000'000 ms the division leaves 16
  // minutes, or 960'000, and taking off 600'000 gives 360'000. The gap lets tests place candles
  // after it that are still in the past.
  std::int64_t t0_;
};

// Five candles lie up to `t0_` and one after it. For a count of 3 the window runs from three
// minutes before `t0_` to `t0_` and holds four members; the limit cuts them to the newest three.
TEST_F(RangeReadTest, NewestFirstWithinTheWindowInThreeCommands) {
  for (int i = 0; i < 5; ++i) StoreCandle(t0_ - i * kMinute);
  StoreCandle(t0_ + kMinute);  // after `from`: outside the window
  struct Case {
    std::int64_t count;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {3, {t0_, t0_ - kMinute, t0_ - 2 * kMinute}},
      // Fewer found than asked for; Count still says what was asked.
      {10, {t0_, t0_ - kMinute, t0_ - 2 * kMinute, t0_ - 3 * kMinute, t0_ - 4 * kMinute}},
      // No LIMIT and a window of one instant: only the member at `from`.
      {0, {t0_}},
  };
  for (const Case& c : cases) {
    const auto before = client_->stats().commands;
    test_support::LogCapture log;
    auto [list, err] = Run(store_.ReadCandles(kSet, c.count, At(t0_)));
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Times(*list), c.want) << c.count;
    EXPECT_EQ(list->Count, c.count);
    EXPECT_EQ(list->LastUpdateTime, 0);
    EXPECT_EQ(client_->stats().commands - before, 3u) << c.count;
    // Lowest score, highest score, offset and count. With a count of 0 both scores are `t0_`.
    const std::string window = "{" + std::to_string(t0_ - c.count * kMinute) + " " +
                               std::to_string(t0_) + " 0 " + std::to_string(c.count) + "}";
    EXPECT_EQ(log.Count(std::string("msg=\"ZRevRangeByScore ") + kSet + window + "\""), 1)
        << log.Text();
  }
}

// Decoded records are kept by key while their text stays the same: a value
// rewritten under the same key is decoded afresh.
TEST_F(RangeReadTest, AValueRewrittenUnderItsKeyIsReadAfresh) {
  StoreCandle(t0_);
  const auto read = [&] {
    auto [list, err] = Run(store_.ReadCandles(kSet, 1, At(t0_)));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(list->List->size(), 1u);
    return list->List->front();
  };
  const std::shared_ptr<Candle> first = read();
  // Compares pointers: the same record object must come back, not an equal one.
  EXPECT_EQ(read(), first) << "an unchanged text is not decoded again";

  Candle rewritten = *first;
  (*rewritten.Data)[4] = Value("1.6");
  // Only the value is set again; the member in the sorted set is the key's name and still leads to
  // it.
  Redis({"SET", KeyAt(t0_), platform::json::Encode(rewritten)});
  const std::shared_ptr<Candle> second = read();
  EXPECT_EQ((*second->Data)[4], Value("1.6"));
  EXPECT_EQ((*first->Data)[4], Value("1.5")) << "a record handed out is never changed";
  EXPECT_EQ(read(), second);
}

TEST_F(RangeReadTest, PrunesMembersPastRetention) {
  StoreCandle(t0_);
  const std::int64_t stale = t0_ - 50 * kMinute;  // beyond 49 periods
  StoreCandle(stale);
  test_support::LogCapture log;
  // A count of 100 makes the window wide enough to cover the stale member, so its absence shows
  // that it was pruned and not merely out of range.
  auto [list, err] = Run(store_.ReadCandles(kSet, 100, At(t0_)));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Times(*list), std::vector<std::int64_t>{t0_});
  EXPECT_EQ(Redis({"ZSCORE", kSet, KeyAt(stale)}).type, platform::redis::Reply::Type::Nil);
  // The routine line shows the requested count, not the number removed.
  EXPECT_EQ(log.Count(std::string("level=debug msg=\"移出过期的引用数量：") + kSet +
                      "100ZRemRangeByScore candle1m|INST1|sortedSet0"),
            1)
      << log.Text();
}

// Newest first, the walk meets a good candle, a member whose value is gone, a candle whose own
// time is after `from`, and another good one. The second is passed over; the third stops the walk,
// so the fourth is not returned.
TEST_F(RangeReadTest, ExpiredKeysAreSkippedAndALaterCandleEndsTheWalk) {
  StoreCandle(t0_);
  StoreCandle(t0_ - kMinute);
  Redis({"DEL", KeyAt(t0_ - kMinute)});               // expired since it was entered
  StoreCandle(t0_ - 2 * kMinute, t0_ + 5 * kMinute);  // its own time lies after `from`
  StoreCandle(t0_ - 3 * kMinute);
  auto [list, err] = Run(store_.ReadCandles(kSet, 10, At(t0_)));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Times(*list), std::vector<std::int64_t>{t0_});
  // The member without a value is left out of the list but stays in the set.
  EXPECT_EQ(RedisInt({"ZCARD", kSet}), 4);
}

// Three members follow the good one: a candle without data, text that is not JSON, and a candle
// whose instID is a number. The first two are dropped; the last is still returned with its time
// intact.
TEST_F(RangeReadTest, UndecodableAndEmptyValuesDoNotStopTheRead) {
  StoreCandle(t0_);
  Redis({"SET", KeyAt(t0_ - kMinute), R"({"instID":"INST1","Data":[]})"});
  Redis({"ZADD", kSet, std::to_string(t0_ - kMinute), KeyAt(t0_ - kMinute)});
  Redis({"SET", KeyAt(t0_ - 2 * kMinute), "not json"});
  Redis({"ZADD", kSet, std::to_string(t0_ - 2 * kMinute), KeyAt(t0_ - 2 * kMinute)});
  // A field of the wrong type still leaves a usable candle.
  Redis({"SET", KeyAt(t0_ - 3 * kMinute),
         R"({"instID":7,"Data":[")" + std::to_string(t0_ - 3 * kMinute) + R"("]})"});
  Redis({"ZADD", kSet, std::to_string(t0_ - 3 * kMinute), KeyAt(t0_ - 3 * kMinute)});
  test_support::LogCapture log;
  auto [list, err] = Run(store_.ReadCandles(kSet, 10, At(t0_)));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Times(*list), (std::vector<std::int64_t>{t0_, t0_ - 3 * kMinute}));
  EXPECT_EQ(log.Count("msg=\"core::GetRangeCandleSortedSet"), 2) << log.Text();
  EXPECT_NE(log.Text().find("not json\""), std::string::npos) << log.Text();
}

using Read = boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, platform::Error>> (*)(
    CandleStore&, std::string, std::int64_t, ptime::ZonedTime);

// The candle read of the store's own layer, as a Read.
boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, platform::Error>> CoreLayerRead(
    CandleStore& store, std::string set_name, std::int64_t count, ptime::ZonedTime from) {
  return store.ReadCandles(std::move(set_name), count, from);
}

// The member 30 minutes back is within retention, so the first set survives the prune; the second
// set was never written. Both must give a List that is present but empty, which tells an empty
// window apart from a failed read, where List is absent.
TEST_F(RangeReadTest, AnEmptyWindowIsAnEmptyListAndSendsNoMget) {
  StoreCandle(t0_ - 30 * kMinute);  // in the set, outside a window of 5
  for (const char* set : {kSet, "candle1m|NONE|sortedSet"}) {
    for (Read read : {Read(&CoreLayerRead), Read(&modules::GetRangeCandleSortedSet)}) {
      SCOPED_TRACE(set);
      test_support::LogCapture log;
      const auto before = client_->stats().commands;
      auto [list, err] = Run(read(store_, set, 5, At(t0_)));
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_NE(list, nullptr);
      ASSERT_TRUE(list->List.has_value());
      EXPECT_TRUE(list->List->empty());
      EXPECT_EQ(list->Count, 5);
      EXPECT_EQ(client_->stats().commands - before, 2u);  // prune and range
      EXPECT_EQ(log.Count("level=warning"), 0) << log.Text();
    }
  }
}

// Only MGET is refused, so prune and range still succeed and the read fails on its third command.
// The stored candle is needed: with an empty range no MGET would be sent.
TEST_F(RangeReadTest, FailedMgetLogsEachLayersWarnings) {
  StoreCandle(t0_);
  Redis({"ACL", "SETUSER", "default", "-mget"});  // the store now refuses MGET
  struct Case {
    Read read;
    std::string first;
    std::string second;
  };
  const std::string froms = std::to_string(t0_);
  const std::string sts = std::to_string(t0_ - 5 * kMinute);
  const Case cases[] = {
      {&CoreLayerRead,
       std::string("no record with cmd:  ZRevRangeByScore ") + kSet + froms + sts + " NOPERM",
       std::string("zrev lens of ary: lens: 1GetRangeSortedSet ZRevRangeByScore:setName:") + kSet +
           "opt.Max:" + froms + "opt.Min:" + sts + "\""},
      {&modules::GetRangeCandleSortedSet,
       std::string("no record with cmd:  ZRevRangeByScore setName: ") + kSet + " from: " + froms +
           " sts: " + sts + " err:NOPERM",
       std::string("zrev lens of ary: lens: 1GetRangeSortedSet ZRevRangeByScore:setName:") + kSet +
           " opt.Max:" + froms + " opt.Min:" + sts + "\""},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    auto [list, err] = Run(c.read(store_, kSet, 5, At(t0_)));
    EXPECT_EQ(err.kind(), platform::Error::Kind::kStore) << err.message();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->List.has_value());
    // `first` stops at the error code and matches whatever text the server adds after it; `second`
    // includes the closing quote and so fixes the message to its end.
    EXPECT_EQ(log.Count("level=warning msg=\"" + c.first), 1) << log.Text();
    EXPECT_EQ(log.Count("level=warning msg=\"" + c.second), 1) << log.Text();
  }
}

// The first four cases ask for a good time and are refused for the set's name; the last has a good
// name and a time far ahead. Each is turned down with a null list before a command is sent.
TEST_F(RangeReadTest, RejectedReadsSendNothing) {
  StoreCandle(t0_);
  struct Case {
    const char* set;
    std::int64_t from_ms;
    const char* error;  // nullptr: any
  };
  // The last case adds a minute to twice this reading, so its time stays above twice the clock for
  // the next 30 seconds.
  const std::int64_t now = ptime::Now().UnixMillis();
  const Case cases[] = {
      {"trade1m|INST1|sortedSet", t0_, nullptr},
      {"INST1", t0_, nullptr},
      {"candle1s|INST1|sortedSet", t0_, "notmatch:1s"},
      {"candle|INST1|sortedSet", t0_, "core::PeriodToMinutes period is block"},
      {kSet, 2 * now + kMinute, "时间错了需要debug"},  // microseconds by mistake, say
  };
  for (const Case& c : cases) {
    const auto before = client_->stats().commands;
    auto [list, err] = Run(store_.ReadCandles(c.set, 5, At(c.from_ms)));
    EXPECT_EQ(list, nullptr) << c.set;
    EXPECT_EQ(err.kind(), platform::Error::Kind::kRefused) << c.set << ": " << err.message();
    if (c.error) {
      EXPECT_EQ(err.message(), c.error) << c.set;
    }
    EXPECT_EQ(client_->stats().commands, before) << c.set;
  }
}

class MaXRangeReadTest : public RangeReadTest {
 protected:
  static constexpr const char* kMaSet = "ma7|candle1m|INST1|sortedSet";
  static std::string MaKeyAt(std::int64_t ms) {
    return "ma7|candle1m|INST1|ts:" + std::to_string(ms);
  }
  // Takes the JSON as it is, so that a test can store malformed records.
  void StoreMaX(std::int64_t ms, std::string json) {
    Redis({"SET", MaKeyAt(ms), std::move(json)});
    Redis({"ZADD", kMaSet, std::to_string(ms), MaKeyAt(ms)});
  }
  void StoreMaX(std::int64_t ms) {
    MaX m;
    m.InstID = "INST1";
    m.Period = "1m";
    m.Count = 7;
    m.Ts = ms;
    m.From = "abc";
    m.Data = std::vector<Value>{Value(std::int64_t{ms}), Value(4.0), Value(7.0)};
    StoreMaX(ms, platform::json::Encode(m));
  }
};

// Three of the six members are usable; the others have empty data, a time that is not a number,
// and no value at all. None of these ends the walk, so the record five minutes back is still
// found.
TEST_F(MaXRangeReadTest, NewestFirstSkippingUnusableValues) {
  StoreMaX(t0_);
  StoreMaX(t0_ - kMinute, R"({"instID":"INST1","data":[]})");
  StoreMaX(t0_ - 2 * kMinute, R"({"instID":"INST1","data":["soon"]})");
  StoreMaX(t0_ - 3 * kMinute);
  StoreMaX(t0_ - 4 * kMinute);
  Redis({"DEL", MaKeyAt(t0_ - 4 * kMinute)});
  StoreMaX(t0_ - 5 * kMinute);
  test_support::LogCapture log;
  const auto before = client_->stats().commands;
  auto [list, err] = Run(store_.ReadMaXs(kMaSet, 10, At(t0_)));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(client_->stats().commands - before, 3u);
  EXPECT_EQ(list->Count, 10);
  std::vector<double> times;
  for (const auto& m : *list->List) {
    // The time was written as an integer and comes back as a double, which holds a millisecond
    // time exactly.
    times.push_back(*m->Data->front().if_float64());
    EXPECT_EQ(m->From, "abc");
  }
  EXPECT_EQ(times, (std::vector<double>{double(t0_), double(t0_ - 3 * kMinute),
                                        double(t0_ - 5 * kMinute)}));
  EXPECT_EQ(log.Count("curData is null{\\\"instID\\\":\\\"INST1\\\",\\\"data\\\":[]}"), 1)
      << log.Text();
}

TEST_F(MaXRangeReadTest, AnEmptyWindowIsAnEmptyListAndSendsNoMget) {
  StoreMaX(t0_ - 30 * kMinute);  // outside a window of 5
  test_support::LogCapture log;
  const auto before = client_->stats().commands;
  auto [list, err] = Run(store_.ReadMaXs(kMaSet, 5, At(t0_)));
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(list->List.has_value());
  EXPECT_TRUE(list->List->empty());
  EXPECT_EQ(list->Count, 5);
  EXPECT_EQ(client_->stats().commands - before, 2u);
  EXPECT_EQ(log.Count("level=warning"), 0) << log.Text();
}

// Where a refused candle read returns a null list, these failures come with a list object whose
// List is absent. The first three names are refused for their form; the barred MGET matters to the
// last alone, whose name is good.
TEST_F(MaXRangeReadTest, FailuresComeWithAnEmptyList) {
  StoreMaX(t0_);
  Redis({"ACL", "SETUSER", "default", "-mget"});
  struct Case {
    const char* set;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"ma7", ""},
      {"ma7|trade1m|INST1|sortedSet", ""},
      {"ma7|candle1s|INST1|sortedSet", ""},
      {kMaSet, "GetRangeMaXSortedSet mget err: setName:" + std::string(kMaSet) +
                   ", max:" + std::to_string(t0_) + ", min:" + std::to_string(t0_ - 5 * kMinute) +
                   ", res:[], err:NOPERM"},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    auto [list, err] = Run(store_.ReadMaXs(c.set, 5, At(t0_)));
    // Refused with nothing sent, unless the store failed the read.
    EXPECT_EQ(err.kind(),
              c.warning.empty() ? platform::Error::Kind::kRefused : platform::Error::Kind::kStore)
        << c.set << ": " << err.message();
    ASSERT_NE(list, nullptr) << c.set;
    EXPECT_FALSE(list->List.has_value()) << c.set;
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count(c.warning), 1) << log.Text();
    }
  }
}

}  // namespace
}  // namespace core
