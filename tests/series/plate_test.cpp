/*
 * Exercises LoadPlate, Plate::MakeCoaster and InsertIntoPlate against a Redis store. A load first
 * asks whether a plate is stored: a stored one is decoded and used without reading any range,
 * otherwise a coaster is built for each configured period from its candle, ma7 and ma30 sorted
 * sets. Inserts then add samples to the plates held by the series. Differences between command
 * counters taken around a load show which of these paths ran.
 */
#include "series/plate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "records/candle.h"
#include "records/max.h"
#include "records/util.h"
#include "support/run_async.h"
#include "support/series_fixture.h"

namespace core {
namespace {

class PlateTest : public test_support::SeriesTest {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void.
  std::shared_ptr<Plate> Load(std::string inst) {
    auto [plate, err] = Run(LoadPlate(series_, std::move(inst)));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_NE(plate, nullptr);
    return plate;
  }

  // A running total that includes the test's own writes, so tests take it right before and after a
  // load and compare the difference.
  std::int64_t Commands() const { return StoreClient().stats().commands; }

  static std::vector<std::string> Keys(const Plate& plate) {
    std::vector<std::string> keys;
    for (const auto& [key, coaster] : plate.CoasterMap.value()) keys.push_back(key);
    return keys;
  }

  template <class List>
  static std::vector<std::int64_t> Times(const List& list) {
    std::vector<std::int64_t> out;
    // A candle can carry its time as text and an average as a number, as the insert test below
    // does; ToInt64 brings both to one type.
    for (const auto& item : list.List.value()) out.push_back(ToInt64(item->Data->front()));
    return out;
  }
};

TEST_F(PlateTest, BuiltFromTheSortedSetsWithListsInAscendingOrder) {
  Configure(R"({"candleDimentions":["1m","5m"]})");
  // Deliberately out of order: one, three and two periods ago. The lists must come back as three,
  // two, one, so the order cannot stem from the order of writing.
  const std::vector<std::int64_t> t1 = {PeriodsAgo(1, 1), PeriodsAgo(1, 3), PeriodsAgo(1, 2)};
  const std::vector<std::int64_t> t5 = {PeriodsAgo(5, 2), PeriodsAgo(5, 1)};
  StoreSeries("INST1", "1m", t1);
  StoreSeries("INST1", "5m", t5);

  auto plate = Load("INST1");
  EXPECT_EQ(plate->InstID, "INST1");
  // The configuration above names neither value, so 24 and 0.005 are what a built plate gets by
  // default, and its coasters take the same.
  EXPECT_EQ(plate->Count, 24);
  EXPECT_EQ(plate->Scale, 0.005);
  ASSERT_EQ(Keys(*plate), (std::vector<std::string>{"period1m", "period5m"}));
  for (const auto& [key, c] : *plate->CoasterMap) {
    SCOPED_TRACE(key);
    std::vector<std::int64_t> want = c.Period == "1m" ? t1 : t5;
    std::sort(want.begin(), want.end());
    EXPECT_EQ("period" + c.Period, key);
    EXPECT_EQ(c.InstID, "INST1");
    EXPECT_EQ(c.Count, 24);
    EXPECT_EQ(c.Scale, 0.005);
    // Building from the store is not an update, so the stamps stay at their initial values.
    EXPECT_EQ(c.LastUpdateTime, 0);
    EXPECT_EQ(c.UpdateNickName, "");
    EXPECT_EQ(Times(c.CandleList), want);
    EXPECT_EQ(Times(c.Ma7List), want);
    EXPECT_EQ(Times(c.Ma30List), want);
    for (std::int64_t count : {c.CandleList.Count, c.Ma7List.Count, c.Ma30List.Count}) {
      EXPECT_EQ(count, 24);
    }
  }
}

TEST_F(PlateTest, APeriodWhoseReadFailsHasNoCoasterOneWithoutAveragesHasEmptyLists) {
  Configure(R"({"candleDimentions":["1m","5m","15m"]})");
  StoreSeries("INST1", "1m", {PeriodsAgo(1, 1)});
  // 5m's 30-period set is not a sorted set: that read fails.
  StoreSeries("INST1", "5m", {PeriodsAgo(5, 1)});
  // SET replaces a key of any type. The candles and ma7 of 5m remain readable, yet one failed read
  // out of three is enough to leave the whole coaster out.
  Redis({"SET", "ma30|candle5m|INST1|sortedSet", "not a sorted set"});
  // 15m is young: candles, no averages yet.
  StoreCandle("INST1", "15m", PeriodsAgo(15, 1));

  // Three periods with three sets each make nine windows, and a prune and a range for each make 18
  // commands. With EXISTS and MGET the load costs 20.
  const auto before = StoreClient().stats();
  auto plate = Load("INST1");
  const auto after = StoreClient().stats();
  // Keys come in text order, not by length of period: "period15m" precedes "period1m" because '5'
  // sorts before 'm'.
  EXPECT_EQ(Keys(*plate), (std::vector<std::string>{"period15m", "period1m"}));
  const Coaster& young = plate->CoasterMap->at("period15m");
  EXPECT_EQ(young.CandleList.List->size(), 1u);
  EXPECT_TRUE(young.Ma7List.List->empty());
  EXPECT_TRUE(young.Ma30List.List->empty());
  // EXISTS, then the nine prunes and ranges in one write, then one MGET for
  // the members of every window: three round trips, whatever the periods.
  EXPECT_EQ(after.commands - before.commands, 1u + 18u + 1u);
  EXPECT_LE(after.writes - before.writes, 3u);
}

TEST_F(PlateTest, OnlyTextPeriodsOfAnArrayAreRead) {
  StoreSeries("INST1", "1m", {PeriodsAgo(1, 1)});
  struct Case {
    const char* config;
    std::vector<std::string> keys;
  };
  // A bare "1m" is not an array and yields no period; in the mixed array 5 and null are passed
  // over without failing the load.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"candleDimentions":"1m"})", {}},
      {R"({"candleDimentions":[5,null,"1m"]})", {"period1m"}},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    const auto before = Commands();
    auto plate = Load("INST1");
    EXPECT_EQ(Keys(*plate), c.keys) << c.config;
    // With no period to read, the load ends after EXISTS. It does not write the empty plate back
    // either, so the next case again starts without a stored plate.
    if (c.keys.empty()) {
      EXPECT_EQ(Commands() - before, 1) << "only EXISTS: " << c.config;
    }
  }
}

TEST_F(PlateTest, AStoredPlateIsTakenAsItIs) {
  Configure(R"({"candleDimentions":["1m"]})");
  // Gives a rebuild something to find: if the stored plate were ignored, the map would hold
  // period1m instead of being empty.
  StoreSeries("abc", "1m", {PeriodsAgo(1, 1)});
  struct Case {
    const char* stored;
    std::string inst;
    double scale;
    std::int64_t count;
  };
  // The instId is itself JSON text inside a JSON string, so its inner quotes have to go for the
  // result to be abc.
  const Case cases[] = {
      {R"({"instId":"\"abc\"","scale":0.01,"count":10,"coasterMap":{}})", "abc", 0.01, 10},
      // Without a map it still gets one, to take coasters made later.
      {R"({"instId":"\"abc\"","scale":0.01,"count":10})", "abc", 0.01, 10},
      // Not decodable: what the decoder filled in, which is nothing.
      {R"(not json)", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Redis({"SET", "abc|plate", c.stored});
    const auto before = Commands();
    // Load expects no error, so even the value that cannot be decoded counts as a successful load.
    auto plate = Load("abc");
    EXPECT_EQ(Commands() - before, 2);  // EXISTS and GET: no range read
    EXPECT_EQ(plate->InstID, c.inst);
    EXPECT_EQ(plate->Scale, c.scale);
    EXPECT_EQ(plate->Count, c.count);
    ASSERT_TRUE(plate->CoasterMap.has_value());
    EXPECT_TRUE(plate->CoasterMap->empty());
  }
}

TEST_F(PlateTest, AFailedMakeLeavesThePlateAsItWas) {
  // Filled by hand instead of loaded, so that a coaster with a recognisable name is in place
  // before the failing call.
  Plate plate;
  plate.InstID = "INST1";
  plate.Count = 24;
  plate.CoasterMap.emplace();
  (*plate.CoasterMap)["period1m"].UpdateNickName = "earlier";

  Redis({"SET", "candle1m|INST1|sortedSet", "not a sorted set"});
  auto [made, err] = Run(plate.MakeCoaster(series_.store, "1m"));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(made, nullptr);
  ASSERT_EQ(plate.CoasterMap->size(), 1u);
  EXPECT_EQ(plate.CoasterMap->at("period1m").UpdateNickName, "earlier");

  // The string has to go first, since Redis refuses sorted-set commands on a key of another type.
  Redis({"DEL", "candle1m|INST1|sortedSet"});
  StoreSeries("INST1", "1m", {PeriodsAgo(1, 1)});
  std::tie(made, err) = Run(plate.MakeCoaster(series_.store, "1m"));
  ASSERT_TRUE(err.ok()) << err.message();
  // The result points at the coaster inside the map, not at a copy, so it is usable only while
  // that map entry exists.
  EXPECT_EQ(made, &plate.CoasterMap->at("period1m"));
  EXPECT_EQ(made->UpdateNickName, "");  // replaced
  EXPECT_EQ(made->CandleList.List->size(), 1u);
}

// The series needs only its store and configuration: inserts of two
// instruments run side by side on it, and its plates, lock and queue are its own.
TEST_F(PlateTest, InsertsGoIntoTheSeriesTheyAreGiven) {
  Configure(R"({"candleDimentions":["1m"]})");
  // Two periods back, which leaves start + kMinute free as the time of the new samples.
  const std::int64_t start = PeriodsAgo(1, 2);
  StoreSeries("INST1", "1m", {start});
  StoreSeries("INST2", "1m", {start});
  // Both samples are handed over by address and must outlive the run of the inserts.
  Candle candle;
  candle.InstID = "INST1";
  candle.Period = "1m";
  candle.Data = std::vector<platform::json::Value>{
      std::to_string(start + kMinute), "1", "2", "0.5", "1.5", "10", "15"};
  MaX max;
  max.InstID = "INST2";
  max.Period = "1m";
  max.Count = 7;
  max.Data = std::vector<platform::json::Value>{static_cast<double>(start + kMinute), 2.5, 7.0};
  // The insert is shared: the coroutine writes its outcome into the same object that the test
  // reads afterwards.
  const auto insert = [](SampleRef item, std::string kind) {
    auto made = std::make_shared<PlateInsert>();
    made->Item = item;
    made->Period = "1m";
    made->Kind = std::move(kind);
    return made;
  };
  const auto candle_insert = insert(&candle, "candle");
  const auto max_insert = insert(&max, "ma7");

  test_support::RunAllAsync(io_, InsertIntoPlate(series_, "INST1", candle_insert),
                            InsertIntoPlate(series_, "INST2", max_insert));
  for (const auto& insert : {candle_insert, max_insert}) {
    EXPECT_TRUE(insert->Done);
    EXPECT_TRUE(insert->Found);
    EXPECT_TRUE(insert->Pushed);
    EXPECT_TRUE(insert->Result.second.ok()) << insert->Result.second.message();
  }
  ASSERT_EQ(series_.plates.size(), 2u);
  // The first time comes from the stored series and the second from the insert, so the plate was
  // loaded and then appended to. A repeated or missing sample would change the list.
  EXPECT_EQ(Times(series_.plates.at("INST1")->CoasterMap->at("period1m").CandleList),
            (std::vector<std::int64_t>{start, start + kMinute}));
  EXPECT_EQ(Times(series_.plates.at("INST2")->CoasterMap->at("period1m").Ma7List),
            (std::vector<std::int64_t>{start, start + kMinute}));
  // Nothing may be left behind once both inserts are done: no lock entry for either instrument and
  // no waiting insert.
  EXPECT_EQ(series_.lock->size(), 0u);
  EXPECT_TRUE(series_.inserts.empty());
}

}  // namespace
}  // namespace core
