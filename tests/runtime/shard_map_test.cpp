#include "runtime/shard_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace core {
namespace {

// Instances of a split feed must agree: the hash may never change.
TEST(ShardMapTest, HashIsFnv1aOfTheId) {
  EXPECT_EQ(InstrumentHash(""), 14695981039346656037ull);
  EXPECT_EQ(InstrumentHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(InstrumentHash("foobar"), 0x85944171f73967e8ull);
}

TEST(ShardMapTest, InstancesSplitTheIdsAndThreadsShareEachPart) {
  constexpr int kIds = 4000;
  const ShardMap instances[] = {ShardMap(0, 3, 5), ShardMap(1, 3, 5), ShardMap(2, 3, 5)};
  std::map<std::pair<int, std::size_t>, int> per_thread;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "X" + std::to_string(i) + "-USDT";
    int takers = 0;
    for (int k = 0; k < 3; ++k) {
      if (!instances[k].Takes(id)) continue;
      ++takers;
      const std::size_t thread = instances[k].ThreadOf(id);
      ASSERT_GE(thread, 1u) << "the first thread only routes";
      ASSERT_LT(thread, 5u);
      ++per_thread[{k, thread}];
    }
    EXPECT_EQ(takers, 1) << id;
  }
  // Every thread of every instance gets a fair part, not only those whose
  // number shares no factor with the instance count.
  ASSERT_EQ(per_thread.size(), 12u);
  for (const auto& [where, count] : per_thread) {
    EXPECT_GT(count, kIds / 12 / 2) << where.first << "/" << where.second;
  }
  // Two threads both handle instruments: a routing thread would cost more than it saves.
  std::set<std::size_t> two;
  for (int i = 0; i < 100; ++i) two.insert(ShardMap(0, 1, 2).ThreadOf("Y" + std::to_string(i)));
  EXPECT_EQ(two, (std::set<std::size_t>{0, 1}));
  EXPECT_TRUE(ShardMap().Takes("anything"));
  EXPECT_EQ(ShardMap(0, 1, 1).ThreadOf("anything"), 0u);
}

// A core is left to the store beside the service, up to the three threads
// one store server can use.
TEST(ShardMapTest, DefaultThreadsLeaveTheStoreACore) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2},
                                                         {4, 3}, {5, 3}, {64, 3}};
  for (const auto& [cores, threads] : cases) {
    EXPECT_EQ(DefaultThreadCount(cores), threads) << cores << " cores";
  }
}

TEST(ShardMapTest, ParsesIOfN) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t i, n;
  };
  const Case cases[] = {
      {"", true, 0, 1},     {"0/1", true, 0, 1},   {"1/2", true, 1, 2},  {"7/8", true, 7, 8},
      {"2/2", false, 0, 1}, {"-1/2", false, 0, 1}, {"0/0", false, 0, 1}, {"1", false, 0, 1},
      {"a/2", false, 0, 1}, {"1/b", false, 0, 1},  {"/", false, 0, 1},   {"1/2/3", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [share, err] = ParseInstanceShard(c.text);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    EXPECT_EQ(share.first, c.i);
    EXPECT_EQ(share.second, c.n);
  }
}

}  // namespace
}  // namespace core
