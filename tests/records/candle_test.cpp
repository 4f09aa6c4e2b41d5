/*
 * Covers the Candle record in three roles: its JSON form in both directions, its text in log
 * lines, and the two functions that work on it. Filter compares InstID with the focusList of a
 * configuration, and ToStruct reads the strings in Data into typed fields of a new Candle. The
 * JSON tests compare whole strings, so a change in field order, key spelling or time format fails
 * them.
 */
#include "records/candle.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/util.h"
#include "settings/config.h"
#include "support/log_capture.h"

namespace core {
namespace {

namespace ptime = platform::time;
using platform::json::Value;

std::vector<Value> Texts(std::initializer_list<const char*> texts) {
  std::vector<Value> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

TEST(CandleJson, KeysInFieldOrderAndDataKeepsItsTypes) {
  Candle c;
  c.InstID = "INST1";
  c.Period = "1m";
  // Mixes a string, a number, null and a boolean, since Data keeps the kind of each element
  // through encoding and decoding.
  c.Data = std::vector<Value>{Value("1700000000000"), Value(1.5), Value(), Value(true)};
  c.From = "upstream";
  // 1,700,000,000 seconds is 22:13:20 UTC on 14 November 2023, hence 06:13:20 on the 15th at
  // +08:00 in the expected text.
  c.Timestamp = Int64ToTime(1'700'000'000'000).first;
  c.Close = 1.5;
  c.Confirm = true;
  const std::string json = platform::json::Encode(c);
  EXPECT_EQ(json,
            R"({"_id":"","instID":"INST1","period":"1m","Data":["1700000000000",1.5,null,true],)"
            R"("from":"upstream","timeStamp":"2023-11-15T06:13:20+08:00",)"
            R"("lastUpdate":"0001-01-01T00:00:00Z","open":0,"high":0,"low":0,"close":1.5,)"
            R"("volCcy":0,"confirm":true})");

  Candle back;
  ASSERT_TRUE(platform::json::Decode(json, back).ok());
  // Encoding again must give the same text, which also covers the fields not compared one by one,
  // such as the zero LastUpdate.
  EXPECT_EQ(platform::json::Encode(back), json);
  EXPECT_EQ(back.Data, c.Data);
  EXPECT_EQ(back.Timestamp.UnixMillis(), 1'700'000'000'000);
  EXPECT_TRUE(back.LastUpdate.IsZero());
}

TEST(CandleJson, NeverFilledDataIsNullAndKeysMatchWithoutCase) {
  EXPECT_NE(platform::json::Encode(Candle{}).find(R"("Data":null)"), std::string::npos);

  Candle c;
  // The unknown key "extra" is passed over without an error.
  ASSERT_TRUE(platform::json::Decode(R"({"INSTID":"X","Period":"5m","data":[1700000000000,"2"],
                                         "extra":1})",
                                     c)
                  .ok());
  EXPECT_EQ(c.InstID, "X");
  EXPECT_EQ(c.Period, "5m");
  // Numbers inside Data read as floats.
  ASSERT_TRUE(c.Data.has_value());
  EXPECT_EQ(*c.Data, (std::vector<Value>{Value(1.7e12), Value("2")}));
}

class CandleCoreTest : public ::testing::Test {
 protected:
  // Goes through boost::json::parse so that a case can supply a configuration of the wrong shape,
  // such as null or a string in place of the list.
  void Configure(const char* json) { config_.Config = boost::json::parse(json); }
  MyConfig config_;
};

TEST_F(CandleCoreTest, FilterMatchesFocusListExactly) {
  Candle c;
  c.InstID = "INST1";
  struct Case {
    const char* config;
    const char* inst;
    bool accepted;
  };
  // The number 5 in the list neither matches the text "5" nor keeps the later INST1 from being
  // found. A missing or mistyped list accepts nothing.
  const Case cases[] = {
      {R"({"focusList": ["BTC", 5, "INST1"]})", "INST1", true},
      {R"({"focusList": ["BTC", 5, "INST1"]})", "inst1", false},
      {R"({"focusList": ["BTC", 5, "INST1"]})", "5", false},
      {R"({"focusList": []})", "INST1", false},
      {R"({"focusList": "INST1"})", "INST1", false},
      {R"({})", "INST1", false},
      {R"(null)", "INST1", false},
  };
  for (const Case& k : cases) {
    Configure(k.config);
    c.InstID = k.inst;
    EXPECT_EQ(Filter(c, config_), k.accepted) << k.config << " " << k.inst;
  }
}

TEST_F(CandleCoreTest, ToStructReadsTypedFieldsFromData) {
  Candle c;
  c.Id = "id";
  c.InstID = "INST1";
  c.Period = "1m";
  c.From = "f";
  c.LastUpdate = ptime::FromUnixMillis(5, ptime::Utc());
  c.Data = Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "15", "extra"});
  // Kept to prove that ToStruct leaves its argument alone.
  const Candle before = c;

  auto [out, err] = ToStruct(c);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Timestamp.UnixMillis(), 1'700'000'000'000);
  EXPECT_EQ(out->Timestamp.zone(), ptime::Local());
  // Read from indexes 1 to 4 and 6; the "10" at index 5 goes into none of these fields.
  EXPECT_EQ(std::tie(out->Open, out->High, out->Low, out->Close, out->VolCcy),
            std::make_tuple(1.0, 2.0, 0.5, 1.5, 15.0));
  EXPECT_FALSE(out->Confirm);
  // The result carries typed fields without the raw row, so a caller who still needs Data must
  // keep the source candle.
  EXPECT_FALSE(out->Data.has_value());
  EXPECT_EQ(std::tie(out->Id, out->InstID, out->Period, out->From),
            std::tie(c.Id, c.InstID, c.Period, c.From));
  EXPECT_EQ(out->LastUpdate.UnixMillis(), 5);
  EXPECT_EQ(platform::json::Encode(c), platform::json::Encode(before));

  // Seven elements ending in "1" give a confirmed candle, while the row above, with "15" in that
  // place and an eighth element, does not.
  c.Data = Texts({"1700000000000", "1", "2", "0.5", "1.5", "10", "1"});
  EXPECT_TRUE(ToStruct(c).first->Confirm);
}

TEST_F(CandleCoreTest, ToStructRejectsWhatItCannotRead) {
  struct Case {
    const char* name;
    std::optional<std::vector<Value>> data;
    const char* logged;  // the start of the error line's message
  };
  std::vector<Value> numeric_close = Texts({"1700000000000", "1", "2", "0.5", "x", "10", "15"});
  // Replaces the placeholder "x" with a real number, which is refused although its value would be
  // a valid close: ToStruct wants text.
  numeric_close[4] = Value(1.5);
  const Case cases[] = {
      {"high abc", Texts({"1700000000000", "1", "abc", "0.5", "1.5", "10", "15"}),
       "Error parsing string to float64:"},
      {"time abc", Texts({"abc", "1", "2", "0.5", "1.5", "10", "15"}), "Error parsing timestamp:"},
      {"number where text belongs", numeric_close, "Error parsing string to float64:"},
      {"six elements", Texts({"1700000000000", "1", "2", "0.5", "1.5", "10"}), "core::ToStruct"},
      {"no Data", std::nullopt, "core::ToStruct"},
  };
  for (const Case& k : cases) {
    Candle c;
    c.Data = k.data;
    test_support::LogCapture log;
    auto [out, err] = ToStruct(c);
    // A failure gives a null pointer along with the error, so callers have to test one of them
    // before reading the result.
    EXPECT_EQ(out, nullptr) << k.name;
    EXPECT_FALSE(err.ok()) << k.name;
    EXPECT_NE(log.Text().find(std::string("level=error msg=\"") + k.logged), std::string::npos)
        << k.name << ": " << log.Text();
  }
}

TEST(CandleLog, FieldValuesInOrder) {
  Candle c;
  c.InstID = "INST1";
  c.Period = "1m";
  c.Data = std::vector<Value>{Value("1700000000000"), Value(1.5)};
  c.Timestamp = Int64ToTime(0).first;
  c.Close = 2;
  // Empty strings still take their place between separators: the missing Id leaves the space after
  // the brace, and the missing From leaves two spaces after the row.
  EXPECT_EQ(platform::log::Format("candle in process: ", c),
            "candle in process: { INST1 1m [1700000000000 1.5]  1970-01-01 08:00:00 +0800 CST "
            "0001-01-01 00:00:00 +0000 UTC 0 0 0 2 0 false}");
}

}  // namespace
}  // namespace core
