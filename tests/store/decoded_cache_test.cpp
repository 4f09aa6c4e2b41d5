#include "store/decoded_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace core {
namespace {

std::shared_ptr<Candle> ACandle() { return std::make_shared<Candle>(); }

TEST(DecodedCacheTest, ARecordIsFoundOnlyUnderItsKeyWithItsTextAndKind) {
  DecodedCache cache(8);
  const auto candle = ACandle();
  const auto max = std::make_shared<MaX>();
  cache.Keep("c", "text", candle);
  cache.Keep("m", "text", max);
  EXPECT_EQ(cache.FindCandle("c", "text"), candle);
  EXPECT_EQ(cache.FindMaX("m", "text"), max);
  EXPECT_EQ(cache.FindCandle("c", "changed"), nullptr) << "a rewritten value is decoded again";
  EXPECT_EQ(cache.FindCandle("other", "text"), nullptr);
  EXPECT_EQ(cache.FindMaX("c", "text"), nullptr) << "a key holds one kind of record";
  EXPECT_EQ(cache.FindCandle("m", "text"), nullptr);

  const auto newer = ACandle();
  cache.Keep("c", "changed", newer);
  EXPECT_EQ(cache.FindCandle("c", "changed"), newer);
  EXPECT_EQ(cache.FindCandle("c", "text"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

// Two generations of half the capacity: filling the young one drops the old,
// and an entry found in the old one moves back to the young one and survives.
TEST(DecodedCacheTest, HoldsAtMostItsCapacityAndKeepsWhatIsRead) {
  DecodedCache cache(4);
  for (const char* key : {"a", "b", "c", "d"}) cache.Keep(key, key, ACandle());
  EXPECT_EQ(cache.size(), 4u);
  const auto a = cache.FindCandle("a", "a");  // old generation: moves back
  ASSERT_NE(a, nullptr);
  cache.Keep("e", "e", ACandle());
  EXPECT_LE(cache.size(), 4u);
  EXPECT_EQ(cache.FindCandle("a", "a"), a);
  EXPECT_EQ(cache.FindCandle("b", "b"), nullptr);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    cache.Keep(key, key, ACandle());
    EXPECT_LE(cache.size(), 4u);
  }
  // A capacity below two still keeps the latest record.
  DecodedCache tiny(0);
  const auto kept = ACandle();
  tiny.Keep("x", "x", ACandle());
  tiny.Keep("y", "y", kept);
  EXPECT_EQ(tiny.FindCandle("y", "y"), kept);
  EXPECT_LE(tiny.size(), 2u);
}

}  // namespace
}  // namespace core
