/*
 * Checks how candles and moving averages are inserted into the plate that PlateMap holds for an
 * instrument. InsertIntoPlate loads the plate, finds or makes the coaster for the period and
 * pushes the sample into one of its lists. It returns an optional slot and an error, and the tests
 * read both before looking into PlateMap to see what was really kept.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/core.h"
#include "core/plate.h"
#include "core/series_fixture.h"
#include "modules/candle.h"
#include "modules/max.h"

namespace modules {
namespace {

using platform::json::Value;

class InsertIntoPlateTest : public test_support::SeriesTest {
 protected:
  static MyCandle CandleOf(std::string inst, std::string period, std::int64_t ms) {
    MyCandle my;
    my.Candle.InstID = std::move(inst);
    my.Candle.Period = std::move(period);
    my.Candle.Data = std::vector<Value>{std::to_string(ms), "1", "2", "0.5", "1.5", "10", "15"};
    return my;
  }

  // Data has the layout of a moving average sample: start time, average, count. Count decides
  // which list the sample goes to.
  static MyMaX MaXOf(std::int64_t count, std::string period, std::int64_t ms) {
    MyMaX my;
    my.MaX.InstID = "INST1";
    my.MaX.Period = std::move(period);
    my.MaX.Count = count;
    my.MaX.Data = std::vector<Value>{static_cast<double>(ms), 2.5, static_cast<double>(count)};
    return my;
  }

  // The coaster of `period` in the plate PlateMap now holds for `inst`.
  core::Coaster* Stored(const std::string& inst, const std::string& period) {
    // Uses find, so looking does not add an empty entry. The pointer returned points into the
    // plate, and an insert can replace that plate, so look it up again after each Run.
    auto it = core_.PlateMap.find(inst);
    if (it == core_.PlateMap.end() || !it->second->CoasterMap) return nullptr;
    auto c = it->second->CoasterMap->find("period" + period);
    return c == it->second->CoasterMap->end() ? nullptr : &c->second;
  }
};

TEST_F(InsertIntoPlateTest, CandleGoesIntoTheFreshlyLoadedPlate) {
  const std::int64_t t1 = PeriodsAgo(1, 2);
  const std::int64_t t5 = PeriodsAgo(5, 2);
  StoreSeries("INST1", "1m", {t1});
  StoreSeries("INST1", "5m", {t5});
  // 1m comes with the plate; 5m is made on demand.
  Configure(R"({"candleDimentions":["1m"]})");
  core_.PlateMap["INST1"] = std::make_shared<core::Plate>();
  // Holding the old plate keeps its address from being reused, so the inequality below proves that
  // a new plate was loaded.
  const auto previous = core_.PlateMap["INST1"];

  for (const auto& [period, start] : {std::pair("1m", t1), std::pair("5m", t5)}) {
    SCOPED_TRACE(period);
    // Five minutes is five periods of 1m and one of 5m, so in both rounds the pushed candle has a
    // start of its own beside the stored one, giving a list of two.
    const MyCandle candle = CandleOf("INST1", period, start + 60'000 * 5);
    auto [slot, err] = Run(candle.InsertIntoPlate(core_));
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(slot.has_value());
    // A slot that holds null is still a success; on failure the optional itself is empty.
    EXPECT_EQ(*slot, nullptr);

    ASSERT_NE(core_.PlateMap["INST1"], previous);
    core::Coaster* coaster = Stored("INST1", period);
    ASSERT_NE(coaster, nullptr);
    ASSERT_EQ(coaster->CandleList.List->size(), 2u);
    EXPECT_EQ(coaster->CandleList.List->back()->Data->front(), candle.Candle.Data->front());
    EXPECT_GT(coaster->LastUpdateTime, 0);
  }
}

TEST_F(InsertIntoPlateTest, CandleWithoutAUsableCoasterGetsTheErrorLine) {
  Configure(R"({"candleDimentions":["1m"]})");
  // abc has nothing stored: its coaster cannot be made. xyz's stored plate has
  // a coaster without an instrument.
  Redis({"SET", "xyz|plate", R"({"instId":"\"xyz\"","coasterMap":{"period1m":{"instID":""}}})"});
  struct Case {
    const char* inst;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "coaster创建失败 candle instID: abc; period: 1m coasterFounded:  false   \n"},
      {"xyz", "coaster创建失败 candle instID: xyz; period: 1m coasterFounded:  true   \n"},
  };
  for (const Case& c : cases) {
    // Twice: the lock must have been released on the way out.
    for (int round = 0; round < 2; ++round) {
      auto [slot, err] = Run(CandleOf(c.inst, "1m", PeriodsAgo(1, 0)).InsertIntoPlate(core_));
      EXPECT_EQ(err.message(), c.want);
      EXPECT_FALSE(slot.has_value());
    }
    // The plate stays in PlateMap even though its coaster could not be used.
    EXPECT_NE(core_.PlateMap[c.inst], nullptr) << c.inst;
  }
}

TEST_F(InsertIntoPlateTest, MovingAverageGoesToItsListOrIntoADiscardedCoaster) {
  const std::int64_t t1 = PeriodsAgo(1, 2);
  StoreSeries("INST1", "1m", {t1});
  Configure(R"({"candleDimentions":["1m"]})");

  auto [slot, err] = Run(MaXOf(30, "1m", t1 + 60'000).InsertIntoPlate(core_));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(slot.has_value());
  core::Coaster* coaster = Stored("INST1", "1m");
  ASSERT_NE(coaster, nullptr);
  // The stored series gives each list one entry; the push adds a second to the 30-period list and
  // leaves the 7-period list alone.
  EXPECT_EQ(coaster->Ma30List.List->size(), 2u);
  EXPECT_EQ(coaster->Ma7List.List->size(), 1u);

  // 5m has nothing stored: the push lands in a coaster that is thrown away.
  std::tie(slot, err) = Run(MaXOf(7, "5m", PeriodsAgo(5, 0)).InsertIntoPlate(core_));
  EXPECT_TRUE(err.ok()) << err.message();
  // The return value looks like a success here, so only PlateMap shows that nothing was kept.
  EXPECT_TRUE(slot.has_value());
  EXPECT_EQ(Stored("INST1", "5m"), nullptr);
  EXPECT_NE(Stored("INST1", "1m"), nullptr);

  // Only 7- and 30-period samples have a list.
  std::tie(slot, err) = Run(MaXOf(14, "1m", t1).InsertIntoPlate(core_));
  EXPECT_TRUE(err.ok());
  // An unsupported count is not an error: the empty slot alone tells that nothing was pushed.
  EXPECT_FALSE(slot.has_value());
}

}  // namespace
}  // namespace modules
