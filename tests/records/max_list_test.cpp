/*
 * Exercises MaXList::RPush, which replaces items whose first Data element has the same kind and
 * value as the pushed one, and otherwise appends, giving up the front item when the list is full.
 * Eviction needs both at least two items and a length that has reached Count.
 */
#include "records/max_list.h"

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

TEST_F(ListPushTest, MaXListEvictsOnlyPastTwoItemsAndCountAndMatchesKindAndValue) {
  MaXList full;
  full.Count = 24;
  full.List.emplace();
  // Keys 1000 to 1023 fill the list to Count, and 2000 matches none of them, so the push has to
  // evict.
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
  // "-" marks a push that evicted nothing. With Count 0 the first two stay, then pushing 2 gives
  // up 0 and pushing 3 gives up 1.
  EXPECT_EQ(evictions, (std::vector<std::string>{"-", "-", "0", "1"}));
  EXPECT_EQ(Ids(unbounded), "2,3");

  struct Case {
    Value key;
    const char* after;
  };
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
    // The same five as number and as text, so each case shows which of the two the pushed key
    // replaces, if either.
    list.List = {MaXAt(Value(5.0), "number"), MaXAt(Value("5"), "text")};
    auto [out, push_err] = list.RPush(MaXAt(c.key, "new"));
    EXPECT_TRUE(push_err.ok());
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Ids(list), c.after) << c.after;
  }
}

}  // namespace
}  // namespace core
