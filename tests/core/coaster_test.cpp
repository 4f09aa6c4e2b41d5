/*
 * Checks how a new sample enters the bounded lists of a coaster, first through the RPush of a
 * candle or moving average list, then through Coaster::RPushSample, a coroutine driven on a local
 * io_context. Helpers build samples whose Id is separate from the key in Data, so the joined Ids
 * show which item ended up where. Log lines are compared in the logger's own quoting, which needs
 * the debug level that the base fixture turns on. Update stamps are expected to move on a
 * successful push and to stay at their defaults after a failed one.
 */
#include "core/coaster.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>

#include "core/candle.h"
#include "core/core.h"
#include "core/max.h"
#include "platform/json/json.h"
#include "platform/log/line.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace core {
namespace {

using platform::json::Value;

// The timestamp and six amounts, all as text. RPushSample refuses a candle with an amount missing
// or given as a number, so tests spoil single items of this.
std::vector<Value> CandleData(std::int64_t ms) {
  return {Value(std::to_string(ms)),
          Value("1"),
          Value("2"),
          Value("0.5"),
          Value("1.5"),
          Value("10"),
          Value("15")};
}

std::shared_ptr<Candle> CandleAt(std::int64_t ms, std::string id = "") {
  auto c = std::make_shared<Candle>();
  // Without an id the timestamp serves as one, so CandleAt(10) shows up as "10" in Ids().
  c->Id = id.empty() ? std::to_string(ms) : std::move(id);
  c->InstID = "INST1";
  c->Period = "1m";
  c->Data = CandleData(ms);
  return c;
}

// `first` is the key that MaXList matches on, taken as a Value so that a test can choose its kind,
// number or text.
std::shared_ptr<MaX> MaXAt(Value first, std::string id) {
  auto m = std::make_shared<MaX>();
  m->Id = std::move(id);
  m->Count = 7;
  m->Data = std::vector<Value>{std::move(first), Value(4.5)};
  return m;
}

template <class List>
std::string Ids(const List& list) {
  std::string out;
  // An unset list and an empty one both give ""; a test that must tell them apart checks
  // has_value() itself.
  if (!list.List) return out;
  for (const auto& item : *list.List) {
    if (!out.empty()) out += ',';
    out += item->Id;
  }
  return out;
}

// The whole log line of `message` at `level`, quoted as the logger writes it.
std::string Line(std::string_view level, std::string_view message) {
  // The closing newline makes a count match only lines that end with the message, not those that
  // merely start with it.
  std::string out = "level=" + std::string(level) + " msg=";
  platform::log::AppendMessageField(out, message);
  return out + "\n";
}

bool IsNickName(const std::string& name) {
  if (name.size() != 12) return false;
  // isalpha is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char c : name) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class ListPushTest : public ::testing::Test {
 protected:
  // The debug lines need this level. The destructor sets Info outright, not whatever level was in
  // force before.
  ListPushTest() { platform::log::SetLevel(platform::log::Level::Debug); }
  ~ListPushTest() override { platform::log::SetLevel(platform::log::Level::Info); }
};

// Each case pushes a candle with Id "new" into an unsorted list, which is sorted before the push
// is placed. Keys 30, 10, 20 with a push of 20 give 10,new,30. A full list of 20, 30, 10 with a
// push of 40 gives out 10 and keeps 20,30,new.
TEST_F(ListPushTest, CandleListReplacesAppendsOrEvictsTheOldest) {
  struct Case {
    const char* name;
    std::int64_t count;
    std::vector<std::int64_t> keys;  // the list as it stands, unsorted
    std::int64_t push;
    const char* after;    // ids in list order; "new" is the pushed candle
    const char* evicted;  // id of the returned copy, "" for none
    const char* line;     // the kind of debug line and how many
    int lines;
  };
  const Case cases[] = {
      {"replace after sorting", 24, {30, 10, 20}, 20, "10,new,30", "", "replace", 1},
      {"append", 24, {30, 10, 20}, 40, "10,20,30,new", "", "insert", 1},
      {"evict the oldest", 3, {20, 30, 10}, 40, "20,30,new", "10", "popup", 1},
      // A full list gives up its oldest even for an older sample, which stays last.
      {"evict for an older sample", 3, {10, 20, 30}, 5, "20,30,new", "10", "popup", 1},
      {"every equal key replaced", 24, {20, 10, 20}, 20, "10,new,new", "", "replace", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandleList list;
    list.Count = c.count;
    list.List.emplace();
    for (std::int64_t k : c.keys) list.List->push_back(CandleAt(k));
    const std::shared_ptr<Candle> oldest = list.List->empty() ? nullptr : list.List->front();
    auto pushed = CandleAt(c.push, "new");

    test_support::LogCapture log;
    auto [evicted, err] = list.RPush(pushed);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Ids(list), c.after);
    if (*c.evicted == '\0') {
      EXPECT_EQ(evicted, nullptr);
    } else {
      ASSERT_NE(evicted, nullptr);
      EXPECT_EQ(evicted->Id, c.evicted);
      // Comparing the JSON covers every encoded field and not just the Id. Both evicting cases
      // give up the candle at 10.
      EXPECT_EQ(platform::json::Encode(*evicted), platform::json::Encode(*CandleAt(10)));
    }
    const std::string json = platform::json::Encode(*pushed);
    const std::string n = std::to_string(list.List->size());
    // A replace line ends in the matched and the pushed key, which are equal. The other two kinds
    // end in the list size after the push, so an eviction at Count 3 logs 3 and not 4.
    const std::string want =
        std::string(c.line) == "replace"
            ? "candleList RPush replace: " + json + "v.Data[0]: " + std::to_string(c.push) +
                  "tsi:" + std::to_string(c.push)
            : "candleList RPush " + std::string(c.line) + ": " + json + "len(cdl.List): " + n +
                  "cdl.Count:" + std::to_string(c.count);
    EXPECT_EQ(log.Count(Line("debug", want)), c.lines) << log.Text();
    // Counting the shared prefix as well catches a push that logs the right line and then one of
    // another kind.
    EXPECT_EQ(log.Count("candleList RPush"), c.lines);
  }
}

// A late sample stays last until the next push sorts the list. Here 5 evicts 10 and gives 20,30,5;
// pushing 30 again sorts to 5,20,30 and then replaces the last.
TEST_F(ListPushTest, CandleListSortsAnOlderSampleToTheFrontOnTheNextPush) {
  CandleList list;
  list.Count = 3;
  list.List = {CandleAt(10), CandleAt(20), CandleAt(30)};
  list.RPush(CandleAt(5));
  EXPECT_EQ(Ids(list), "20,30,5");
  list.RPush(CandleAt(30, "30b"));
  EXPECT_EQ(Ids(list), "5,20,30b");
}

TEST_F(ListPushTest, CandleListRefusesWhatItCannotPlace) {
  CandleList untimed;
  untimed.Count = 24;
  auto no_data = CandleAt(10);
  // Without Data there is no timestamp to sort or match by, so the push must fail and leave
  // nothing in the list.
  no_data->Data->clear();
  EXPECT_FALSE(untimed.RPush(no_data).second.ok());
  EXPECT_EQ(Ids(untimed), "");

  CandleList no_room;  // Count 0 and nothing to evict
  auto [evicted, err] = no_room.RPush(CandleAt(10));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(evicted, nullptr);
  EXPECT_EQ(Ids(no_room), "");
}

TEST_F(ListPushTest, CandleListReportsACandleThatJsonCannotHold) {
  // JSON cannot write infinity, so encoding this candle fails although the list itself can hold
  // it.
  auto infinite = CandleAt(40, "inf");
  (*infinite->Data)[2] = Value(std::numeric_limits<double>::infinity());

  CandleList list;
  list.Count = 24;
  list.List = {CandleAt(10)};
  {
    test_support::LogCapture log;
    auto [evicted, err] = list.RPush(infinite);
    EXPECT_FALSE(err.ok());  // appended all the same
    EXPECT_EQ(Ids(list), "10,inf");
    EXPECT_EQ(log.Count("err of convert cdl item:"), 0);
  }
  {
    // Replacing only warns.
    test_support::LogCapture log;
    // The same candle has an equal key, 40, so this push takes the replacing path instead of
    // appending.
    EXPECT_TRUE(list.RPush(infinite).second.ok());
    EXPECT_EQ(log.Count(Line("warning",
                             "err of convert cdl item:json: unsupported value for \"Data\": +Inf")),
              1)
        << log.Text();
  }
}

TEST_F(ListPushTest, MaXListEvictsOnlyPastTwoItemsAndCountAndMatchesKindAndValue) {
  MaXList full;
  full.Count = 24;
  full.List.emplace();
  // 24 samples at Count 24 fill the list exactly, so the next push has to give one out and keep
  // the size at 24.
  for (int i = 0; i < 24; ++i) full.List->push_back(MaXAt(Value(1000.0 + i), std::to_string(i)));
  auto [evicted, err] = full.RPush(MaXAt(Value(2000.0), "new"));
  EXPECT_TRUE(err.ok());
  ASSERT_NE(evicted, nullptr);
  EXPECT_EQ(evicted->Id, "0");
  EXPECT_EQ(full.List->size(), 24u);
  EXPECT_EQ(full.List->back()->Id, "new");

  MaXList unbounded;  // Count 0: grows to two, then one out for one in
  std::vector<std::string> evictions;
  for (int i = 0; i < 4; ++i) {
    auto [out, push_err] = unbounded.RPush(MaXAt(Value(1.0 * i), std::to_string(i)));
    evictions.push_back(out ? out->Id : "-");
  }
  // Samples 0 and 1 are kept; then 2 pushes out 0 and 3 pushes out 1, which leaves 2,3.
  EXPECT_EQ(evictions, (std::vector<std::string>{"-", "-", "0", "1"}));
  EXPECT_EQ(Ids(unbounded), "2,3");

  struct Case {
    Value key;
    const char* after;
  };
  // A match needs the same kind and the same value: 5.0 replaces the number and leaves the text
  // alone, "5" does the reverse, and 6.0 matches neither and is appended.
  const Case cases[] = {
      {Value(5.0), "new,text"},
      // An integer built in code is a number like the stored float once round-tripped.
      {Value(std::int64_t{5}), "new,text"},
      {Value("5"), "number,new"},
      {Value(6.0), "number,text,new"},
  };
  for (const Case& c : cases) {
    MaXList list;
    list.Count = 24;
    list.List = {MaXAt(Value(5.0), "number"), MaXAt(Value("5"), "text")};
    auto [out, push_err] = list.RPush(MaXAt(c.key, "new"));
    EXPECT_TRUE(push_err.ok());
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Ids(list), c.after) << c.after;
  }
}

class RPushSampleTest : public ListPushTest {
 protected:
  // Count has to be set, because a candle list with Count 0 refuses even its first candle.
  RPushSampleTest() {
    coaster_.CandleList.Count = 24;
    coaster_.Ma7List.Count = 24;
    coaster_.Ma30List.Count = 24;
  }

  template <class Record>
  std::pair<PushSlot, platform::Error> Push(const Record& sample, std::string_view kind) {
    // RPushSample gets a pointer to the caller's sample, which stays valid because the coroutine
    // is run to its result before Push returns.
    return test_support::RunAsync(io_, coaster_.RPushSample(core_, &sample, kind));
  }

  // Must stay above core_, which takes its executor: members are built in this order and destroyed
  // in reverse.
  boost::asio::io_context io_;
  Core core_{io_.get_executor()};
  Coaster coaster_;
};

TEST_F(RPushSampleTest, CandleGoesInAsANumericCopyAndStampsCoasterAndList) {
  const auto candle = CandleAt(1700000000000);
  (*candle->Data)[3] = Value("abc");
  const std::string before = platform::json::Encode(*candle);
  const std::int64_t t0 = platform::time::Now().UnixMillis();

  test_support::LogCapture log;
  auto [slot, err] = Push(*candle, "candle");
  ASSERT_TRUE(err.ok()) << err.message();
  // A set slot tells that the sample reached a list; refused candles and unknown kinds leave it
  // unset. It is empty here, where the list had room.
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->empty());
  EXPECT_EQ(log.Count(Line("debug", "RPushSample spjs: " + before)), 1);

  EXPECT_EQ(platform::json::Encode(*candle), before);  // the caller's candle is untouched
  ASSERT_EQ(coaster_.CandleList.List->size(), 1u);
  const Candle& copy = *coaster_.CandleList.List->front();
  EXPECT_NE(&copy, candle.get());
  // The timestamp stays text while the amounts become numbers. The "abc" put at index 3 turns into
  // 0 and does not fail the push.
  EXPECT_EQ(*copy.Data, (std::vector<Value>{Value("1700000000000"), Value(1.0), Value(2.0),
                                            Value(0.0), Value(1.5), Value(10.0), Value(15.0)}));

  EXPECT_GE(coaster_.LastUpdateTime, t0);
  EXPECT_EQ(coaster_.CandleList.LastUpdateTime, coaster_.LastUpdateTime);
  EXPECT_TRUE(IsNickName(coaster_.UpdateNickName)) << coaster_.UpdateNickName;
  EXPECT_TRUE(IsNickName(coaster_.CandleList.UpdateNickName));
  EXPECT_NE(coaster_.UpdateNickName, coaster_.CandleList.UpdateNickName);  // two separate tags
}

TEST_F(RPushSampleTest, CandleBeyondTheFloatRangeIsAppendedButReportedAndNotStamped) {
  // 1e999 is above the largest double, about 1.8e308, so the text becomes infinity. The error does
  // not undo the append: the list keeps the candle while the stamps stay at their defaults.
  const auto candle = CandleAt(1700000000000);
  (*candle->Data)[2] = Value("1e999");
  auto [slot, err] = Push(*candle, "candle");
  EXPECT_FALSE(err.ok());
  ASSERT_EQ(coaster_.CandleList.List->size(), 1u);
  EXPECT_TRUE(std::isinf(*(*coaster_.CandleList.List->front()->Data)[2].if_float64()));
  EXPECT_EQ(coaster_.LastUpdateTime, 0);
  EXPECT_EQ(coaster_.CandleList.LastUpdateTime, 0);
  EXPECT_EQ(coaster_.UpdateNickName, "");
  EXPECT_EQ(coaster_.CandleList.UpdateNickName, "");
}

TEST_F(RPushSampleTest, CandleWithoutSixTextAmountsIsRefused) {
  auto short_data = CandleAt(1700000000000);
  short_data->Data->pop_back();
  auto numeric = CandleAt(1700000000000);
  (*numeric->Data)[4] = Value(1.5);
  // One candle has five amounts instead of six, the other a number where text is required.
  for (const auto& candle : {short_data, numeric}) {
    auto [slot, err] = Push(*candle, "candle");
    EXPECT_FALSE(err.ok());
    EXPECT_FALSE(slot.has_value());
  }
  // The optional list is not even created, so the refusal comes before the list is touched.
  EXPECT_FALSE(coaster_.CandleList.List.has_value());
  EXPECT_EQ(coaster_.LastUpdateTime, 0);
}

TEST_F(RPushSampleTest, MovingAveragesGoToTheirListAndOtherKindsNowhere) {
  const auto ma = MaXAt(Value(1700000000000.0), "m");
  auto [slot7, err7] = Push(*ma, "ma7");
  ASSERT_TRUE(err7.ok());
  EXPECT_TRUE(slot7.has_value());
  EXPECT_EQ(Ids(coaster_.Ma7List), "m");
  EXPECT_GT(coaster_.LastUpdateTime, 0);
  EXPECT_TRUE(IsNickName(coaster_.Ma7List.UpdateNickName));
  EXPECT_EQ(coaster_.Ma7List.LastUpdateTime, coaster_.LastUpdateTime);
  EXPECT_EQ(coaster_.UpdateNickName, "");  // candle pushes only

  auto [slot30, err30] = Push(*ma, "ma30");
  ASSERT_TRUE(err30.ok());
  EXPECT_EQ(Ids(coaster_.Ma30List), "m");

  const std::string before = platform::json::Encode(coaster_);
  // Kinds match exactly, including case, so "Candle" is as unknown as "ma14". Such a push succeeds
  // without a slot, and the unchanged JSON below shows that no list took the sample.
  for (const char* kind : {"ma14", "Candle", ""}) {
    auto [slot, err] = Push(*ma, kind);
    EXPECT_TRUE(err.ok()) << kind;
    EXPECT_FALSE(slot.has_value()) << kind;
  }
  EXPECT_EQ(platform::json::Encode(coaster_), before);
}

}  // namespace
}  // namespace core
