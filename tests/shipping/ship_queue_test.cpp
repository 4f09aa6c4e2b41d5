#include "shipping/ship_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "metrics/service_metrics.h"

namespace core {
namespace {

constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

std::shared_ptr<const WriteLog> Record(std::string tag, std::string id) {
  return std::make_shared<WriteLog>(WriteLog{"{\"_id\":\"" + id + "\"}", std::move(tag), id});
}

// At the bound an offer is refused and counted under its tag, in the summary
// (since the last one, and in all) and in the metric; a take makes room.
TEST(ShipQueueTest, OffersAtTheBoundAreDroppedAndCountedPerTag) {
  boost::asio::io_context io;
  ShipQueue queue(io.get_executor(), 2);
  const std::string a = "ship-queue-test.a", b = "ship-queue-test.b";
  const std::uint64_t a_before = ShipmentsDropped(a).Value();
  const std::uint64_t b_before = ShipmentsDropped(b).Value();
  EXPECT_TRUE(queue.Offer(Record(a, "1")));
  EXPECT_TRUE(queue.Offer(Record(b, "2")));
  EXPECT_FALSE(queue.Offer(Record(a, "3")));
  EXPECT_FALSE(queue.Offer(Record(b, "4")));
  EXPECT_FALSE(queue.Offer(Record(b, "5")));
  EXPECT_EQ(queue.size(), 2u);

  auto drops = queue.TakeDrops();
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].tag, a);
  EXPECT_EQ(drops[0].recent, 1u);
  EXPECT_EQ(drops[1].tag, b);
  EXPECT_EQ(drops[1].recent, 2u);
  EXPECT_EQ(drops[1].total, 2u);
  EXPECT_TRUE(queue.TakeDrops().empty());  // nothing new since
  EXPECT_EQ(ShipmentsDropped(a).Value() - a_before, 1u);
  EXPECT_EQ(ShipmentsDropped(b).Value() - b_before, 2u);

  EXPECT_EQ(queue.Take(kAnySize)->Id, "1");  // the tag waiting longest
  EXPECT_TRUE(queue.Offer(Record(a, "6")));
  EXPECT_FALSE(queue.Offer(Record(b, "7")));
  drops = queue.TakeDrops();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].recent, 1u);
  EXPECT_EQ(drops[0].total, 3u);
  EXPECT_EQ(queue.Take(kAnySize)->Id, "2");
  EXPECT_EQ(queue.Take(kAnySize)->Id, "6");
  EXPECT_EQ(queue.size(), 0u);
}

// A take carries the waiting records of one tag as one JSON array, as many as
// fit in its size, and counts them; a record alone, or one without a body,
// goes as it is.
TEST(ShipQueueTest, ATakeJoinsTheRecordsOfOneTagThatFit) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // "" for a record without a body
    std::size_t max_bytes;
    std::vector<std::string> bodies;   // of the takes, in order
    std::vector<std::size_t> records;  // each take carries
  };
  const std::string r1 = R"({"_id":"1"})", r2 = R"({"_id":"2"})", r3 = R"({"_id":"3"})";
  const Case cases[] = {
      {"all fit", {"1", "2", "3"}, kAnySize, {"[" + r1 + "," + r2 + "," + r3 + "]"}, {3}},
      {"two fit exactly",
       {"1", "2", "3"},
       r1.size() + r2.size() + 3,
       {"[" + r1 + "," + r2 + "]", r3},
       {2, 1}},
      {"none fit with another", {"1", "2"}, r1.size() + r2.size() + 2, {r1, r2}, {1, 1}},
      {"no body", {"1", "", "3"}, kAnySize, {r1, "", r3}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ShipQueue queue(io.get_executor(), 10);
    for (const std::string& id : c.ids) {
      auto record = std::make_shared<WriteLog>(WriteLog{"", "t", id});
      if (!id.empty()) record->Content = R"({"_id":")" + id + R"("})";
      queue.Offer(std::move(record));
    }
    std::vector<std::string> bodies;
    std::vector<std::size_t> records;
    while (queue.size() > 0) {
      const auto take = queue.Take(c.max_bytes);
      bodies.push_back(take->Content);
      records.push_back(take->Records);
    }
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(records, c.records);
  }
}

}  // namespace
}  // namespace core
