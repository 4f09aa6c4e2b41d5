/*
 * Checks the JSON form of MaX, above all its "from" field, which holds a JSON string inside a JSON
 * string. Encoding and decoding must agree on that form, or a stored record would not read back.
 */
#include "records/max.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "records/util.h"

namespace core {
namespace {

using platform::json::Value;

TEST(MaXJson, ComputedSampleForm) {
  MaX m;
  m.InstID = "INST1";
  m.Period = "1m";
  m.Timestamp = Int64ToTime(1'700'000'000'000).first;
  m.KeyName = "candle1m|INST1|ts:1700000000000";
  m.Data = std::vector<Value>{Value(std::int64_t{1'700'000'000'000}), Value(4.0), Value(7.0)};
  m.Count = 7;
  m.Ts = 1'700'000'000'000;
  m.AvgVal = 4;
  // The value abc is first encoded as "abc" with its quotes, then that text is encoded again,
  // which escapes them.
  m.From = "abc";
  const std::string json = platform::json::Encode(m);
  EXPECT_EQ(json,
            R"({"_id":"","instID":"INST1","period":"1m","timeStamp":"2023-11-15T06:13:20+08:00",)"
            R"("lastUpdate":"0001-01-01T00:00:00Z","keyName":"candle1m|INST1|ts:1700000000000",)"
            R"("data":[1700000000000,4,7],"count":7,"ts":1700000000000,"avgVal":4,)"
            R"("from":"\"abc\""})");

  MaX back;
  ASSERT_TRUE(platform::json::Decode(json, back).ok());
  EXPECT_EQ(back.From, "abc");
  EXPECT_EQ(back.Count, 7);
  // Read back, every number in "data" is a float.
  EXPECT_EQ(back.Data, (std::vector<Value>{Value(1.7e12), Value(4.0), Value(7.0)}));
  // The integer start is a float after decoding, yet prints the same digits, so the text does not
  // change.
  EXPECT_EQ(platform::json::Encode(back), json);
}

TEST(MaXJson, FromMustBeDoublyEncoded) {
  struct Case {
    const char* from_json;
    bool ok;
    const char* from;
  };
  // The inner text must itself be a JSON string: abc without quotes, empty text and 5 are refused,
  // while null counts as absent and leaves From empty.
  const Case cases[] = {
      {R"("\"abc\"")", true, "abc"}, {R"(null)", true, ""}, {R"("abc")", false, ""},
      {R"("")", false, ""},          {R"("5")", false, ""}, {R"(5)", false, ""},
  };
  for (const Case& c : cases) {
    MaX m;
    const std::string json =
        std::string(R"({"instID":"INST1","count":30,"data":[1,2],"from":)") + c.from_json + "}";
    // A failed decode still fills the other fields, so callers cannot take an error to mean that
    // the record is untouched.
    EXPECT_EQ(platform::json::Decode(json, m).ok(), c.ok) << json;
    EXPECT_EQ(m.From, c.from) << json;
    // The other fields decode either way.
    EXPECT_EQ(m.InstID, "INST1") << json;
    EXPECT_EQ(m.Count, 30) << json;
    EXPECT_EQ(m.Data, (std::vector<Value>{Value(1.0), Value(2.0)})) << json;
  }
}

}  // namespace
}  // namespace core
