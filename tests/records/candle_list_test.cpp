/*
 * Exercises CandleList::RPush, which sorts the held candles by the key in Data[0], then replaces
 * those with the pushed key, appends, or evicts the front one once Count is reached. It returns
 * the evicted candle, if there is one, together with an error. Results are read through Ids, which
 * joins the candle ids in list order, and through the debug lines the push writes.
 */
#include "records/candle_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "records/candle.h"
#include "records/max.h"
#include "support/log_capture.h"
#include "support/sample_builders.h"

namespace core {
namespace {

using platform::json::Value;
using test_support::CandleAt;
using test_support::Ids;
using test_support::Line;
using test_support::ListPushTest;
using test_support::MaXAt;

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
  // The unsorted lists show that sorting comes before the choice: {20, 30, 10} becomes 10, 20, 30,
  // so the push of 40 evicts 10 and not the 20 that stood in front.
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
    // The pushed candle itself is not sorted in, which is why a 5 pushed onto 20, 30 stays behind
    // them until another push.
    auto [evicted, err] = list.RPush(pushed);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Ids(list), c.after);
    if (*c.evicted == '\0') {
      EXPECT_EQ(evicted, nullptr);
    } else {
      ASSERT_NE(evicted, nullptr);
      EXPECT_EQ(evicted->Id, c.evicted);
      // Compared by content with a newly built candle, as the evicting cases in the table both
      // give up key 10.
      EXPECT_EQ(platform::json::Encode(*evicted), platform::json::Encode(*CandleAt(10)));
    }
    const std::string json = platform::json::Encode(*pushed);
    const std::string n = std::to_string(list.List->size());
    // A replacement logs the key twice, the other two kinds log the list length and Count. The
    // length is that after the push: appending to three candles logs 4.
    const std::string want =
        std::string(c.line) == "replace"
            ? "candleList RPush replace: " + json + "v.Data[0]: " + std::to_string(c.push) +
                  "tsi:" + std::to_string(c.push)
            : "candleList RPush " + std::string(c.line) + ": " + json + "len(cdl.List): " + n +
                  "cdl.Count:" + std::to_string(c.count);
    // Two candles with the pushed key give two replace lines; the next check rules out push lines
    // of another kind.
    EXPECT_EQ(log.Count(Line("debug", want)), c.lines) << log.Text();
    EXPECT_EQ(log.Count("candleList RPush"), c.lines);
  }
}

TEST_F(ListPushTest, CandleListSortsAnOlderSampleToTheFrontOnTheNextPush) {
  CandleList list;
  list.Count = 3;
  list.List = {CandleAt(10), CandleAt(20), CandleAt(30)};
  // Full at three, so 10 leaves and 5 goes to the end.
  list.RPush(CandleAt(5));
  EXPECT_EQ(Ids(list), "20,30,5");
  // Sorting gives 5, 20, 30 first; 30 then matches and is replaced in place, so nothing is evicted
  // although the list is full.
  list.RPush(CandleAt(30, "30b"));
  EXPECT_EQ(Ids(list), "5,20,30b");
}

TEST_F(ListPushTest, CandleListRefusesWhatItCannotPlace) {
  CandleList untimed;
  untimed.Count = 24;
  auto no_data = CandleAt(10);
  // With Data empty there is no key to sort or match by, and the list has to stay as it was.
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
  auto infinite = CandleAt(40, "inf");
  (*infinite->Data)[2] = Value(std::numeric_limits<double>::infinity());

  CandleList list;
  list.Count = 24;
  list.List = {CandleAt(10)};
  {
    test_support::LogCapture log;
    auto [evicted, err] = list.RPush(infinite);
    // An error from an append does not mean the list is unchanged, so a caller must not simply
    // push again on failure.
    EXPECT_FALSE(err.ok());  // appended all the same
    EXPECT_EQ(Ids(list), "10,inf");
    EXPECT_EQ(log.Count("err of convert cdl item:"), 0);
  }
  {
    // Replacing only warns.
    test_support::LogCapture log;
    // Key 40 is in the list by now, so this push takes the replacing path.
    EXPECT_TRUE(list.RPush(infinite).second.ok());
    EXPECT_EQ(log.Count(Line("warning",
                             "err of convert cdl item:json: unsupported value for \"Data\": +Inf")),
              1)
        << log.Text();
  }
}

}  // namespace
}  // namespace core
