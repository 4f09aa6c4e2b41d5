/*
 * Checks the in-place ordering and the JSON form of candle and moving-average lists. The sort key
 * is element 0 of each item's Data, and the tests read the result as a string of item ids in list
 * order. The length argument limits the sort to the front of the list.
 */
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "records/candle_list.h"
#include "records/max_list.h"

namespace core {
namespace {

using platform::json::Value;

std::shared_ptr<Candle> CandleAt(Value first, std::string id = "") {
  auto c = std::make_shared<Candle>();
  c->Id = std::move(id);
  c->Data = std::vector<Value>{std::move(first), Value("1")};
  return c;
}

std::shared_ptr<MaX> MaXAt(Value first, std::string id = "") {
  auto m = std::make_shared<MaX>();
  m->Id = std::move(id);
  m->Data = std::vector<Value>{std::move(first), Value(4.0)};
  return m;
}

// The list must be filled before this call, since the optional is dereferenced; a null item shows
// as a dash.
template <class List>
std::string Ids(const List& list) {
  std::string out;
  for (const auto& item : *list.List) out += item ? item->Id : "-";
  return out;
}

TEST(CandleListSort, OrdersByStartTime) {
  struct Case {
    std::int64_t length;
    const char* kind;
    const char* order;
  };
  // From the ids 312, length 2 under asc exchanges only 30 and 10 and gives 132, while length 1 or
  // 0 leaves no pair to compare. An empty kind sorts descending.
  const Case cases[] = {
      {3, "asc", "123"}, {3, "desc", "321"}, {3, "", "321"},    {1, "asc", "312"},
      {0, "asc", "312"}, {2, "asc", "132"},  {10, "asc", "123"}};  // a length beyond the list stays
                                                                   // inside it
  for (const Case& c : cases) {
    CandleList list;
    // Data[0] as texts like upstream sends, "10" sorting after "9" as a number.
    list.List = {CandleAt(Value("30"), "3"), CandleAt(Value("10"), "1"),
                 CandleAt(Value("20"), "2")};
    EXPECT_TRUE(list.RecursiveBubbleS(c.length, c.kind).ok());
    EXPECT_EQ(Ids(list), c.order) << c.length << " " << c.kind;
  }
}

TEST(CandleListSort, EqualKeysAreExchangedUnderAsc) {
  CandleList list;
  list.List = {CandleAt(Value("5"), "a"), CandleAt(Value("5"), "b")};
  // asc swaps equal keys, turning ab into ba; desc leaves them alone, so the second call keeps ba.
  list.RecursiveBubbleS(2, "asc");
  EXPECT_EQ(Ids(list), "ba");
  list.RecursiveBubbleS(2, "desc");
  EXPECT_EQ(Ids(list), "ba");
}

TEST(CandleListSort, ItemsWithoutTimeSortAsZero) {
  CandleList list;
  auto no_data = std::make_shared<Candle>();
  no_data->Id = "n";
  list.List = {CandleAt(Value("2"), "2"), no_data, nullptr, CandleAt(Value("1"), "1")};
  list.RecursiveBubbleS(4, "asc");
  // The item without data and the null item share key 0 and may come in either order, so only the
  // last two ids are compared.
  EXPECT_EQ(Ids(list).substr(2), "12");
  CandleList never_filled;
  EXPECT_TRUE(never_filled.RecursiveBubbleS(3, "asc").ok());
}

TEST(MaXListSort, KeyIsTheNumberAtDataZero) {
  MaXList list;
  // Text counts as 0; an in-process sample's integer time counts as itself.
  list.List = {MaXAt(Value(std::int64_t{300}), "i"), MaXAt(Value(3.0), "f"), MaXAt(Value("5"), "t"),
               MaXAt(Value(200.0), "g")};
  list.RecursiveBubbleS(4, "asc");
  EXPECT_EQ(Ids(list), "tfgi");
  list.RecursiveBubbleS(4, "desc");
  EXPECT_EQ(Ids(list), "igft");
}

TEST(SampleListJson, NullUntilFilled) {
  CandleList list;
  list.Count = 24;
  EXPECT_EQ(platform::json::Encode(list),
            R"({"count":24,"lastUpdateTime":0,"updateNickName":"","list":null})");

  MaXList maxes;
  maxes.List.emplace().push_back(MaXAt(Value(1.0)));
  const std::string json = platform::json::Encode(maxes);
  MaXList back;
  ASSERT_TRUE(platform::json::Decode(json, back).ok());
  ASSERT_TRUE(back.List.has_value());
  ASSERT_EQ(back.List->size(), 1u);
  // Compares the Data values themselves, as the items are separate objects behind shared pointers.
  EXPECT_EQ(back.List->front()->Data, maxes.List->front()->Data);
  EXPECT_EQ(platform::json::Encode(back), json);
}

}  // namespace
}  // namespace core
