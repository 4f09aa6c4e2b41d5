/*
 * Checks how records are written as JSON text and read back through the field table each record
 * type carries. Encode walks a record out to text, and Decode fills a record that may already hold
 * values, so many tests start from a filled record and look at what survived. Records are compared
 * by encoding both sides, which makes Filled and kFilledJson a matched pair that has to change
 * together. Later tests cover the number and string writers, dynamic values and Parse on their
 * own. The last test sends the same text through Decode and through Parse followed by DecodeValue,
 * and demands equal records and equal error messages.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::json {
namespace {

using time::ZonedTime;

// Serves as a member held by value, behind a shared pointer and as a map's value, so the record
// rules are tested at each of those depths.
struct Inner {
  std::string Name;
  double Weight = 0;

  static constexpr auto kJsonFields =
      Fields(Field("name", &Inner::Name), Field("weight", &Inner::Weight));
};

// One member of every supported kind.
struct Rec {
  std::string Id;
  std::string InstID;
  double Price = 0;
  // Ts and Count differ in width so that range checks can be told apart: 2147483648 is too large
  // for Count but would fit in Ts.
  std::int64_t Ts = 0;
  int Count = 0;
  bool Confirm = false;
  ZonedTime Timestamp;
  ZonedTime LastUpdate;
  Value Extra;
  std::vector<std::string> Tags;
  // The optional keeps two states apart: without a value it is written as null, with an empty
  // vector as [].
  std::optional<std::vector<Value>> Data;
  Inner Nested;
  std::shared_ptr<Inner> Ref;
  // Its JSON text is itself wrapped in a JSON string, so abc travels as "\"abc\"". A bare "abc" is
  // refused on reading, because the inner text abc is not JSON.
  std::string From;
  std::string Scratch;  // not in the table

  // The order of entries is the order of members in the output, so moving or adding one also means
  // changing kFilledJson.
  static constexpr auto kJsonFields =
      Fields(Field("_id", &Rec::Id), Field("instID", &Rec::InstID), Field("price", &Rec::Price),
             Field("ts", &Rec::Ts), Field("count", &Rec::Count), Field("confirm", &Rec::Confirm),
             Field("timeStamp", &Rec::Timestamp), Field("lastUpdate", &Rec::LastUpdate),
             Field("extra", &Rec::Extra), Field("tags", &Rec::Tags), Field("Data", &Rec::Data),
             Field("nested", &Rec::Nested), Field("ref", &Rec::Ref),
             Field("from", &Rec::From, kDoublyEncoded));
};

// Two fields whose keys differ only in case.
struct TwoCase {
  std::string Lower, Upper;
  static constexpr auto kJsonFields =
      Fields(Field("id", &TwoCase::Lower), Field("ID", &TwoCase::Upper));
};

// A non-text member travelling doubly encoded.
struct Wrapped {
  std::vector<std::int64_t> List;
  static constexpr auto kJsonFields = Fields(Field("list", &Wrapped::List, kDoublyEncoded));
};

// A keyed collection of records, absent until set.
struct Keyed {
  // std::map sorts its string keys by byte value, which is the member order the encoding test
  // expects.
  std::optional<std::map<std::string, Inner>> Map;
  static constexpr auto kJsonFields = Fields(Field("map", &Keyed::Map));
};

// The lookup is checked with EXPECT rather than ASSERT because a fatal assertion cannot be used in
// a function that returns a value.
time::Zone Shanghai() {
  Error err;
  time::Zone zone = time::LocateZone("Asia/Shanghai", &err);
  EXPECT_TRUE(err.ok()) << err.message();
  return zone;
}

// Gives most fields a value that differs from the default, so a field changed by mistake shows up
// in the encoded text. LastUpdate and Ref stay at their defaults to cover the zero time and the
// null pointer.
Rec Filled() {
  Rec r;
  r.Id = "c1";
  r.InstID = "BTC-USDT";
  r.Price = 0.1;
  r.Ts = 1'700'000'000'000;
  r.Count = 7;
  r.Confirm = true;
  // This instant is 2023-11-14T22:13:20.123 in UTC; eight hours later on the Shanghai clock gives
  // the 06:13:20.123+08:00 in kFilledJson.
  r.Timestamp = ZonedTime(1'700'000'000'123'000'000, Shanghai());
  r.Extra = Value(Object{{"k", Value(std::int64_t{5})}, {"f", Value(2.5)}});
  r.Tags = {"a", "b"};
  r.Data = std::vector<Value>{Value("1700000000000"), Value("1.5")};
  r.Nested = {"n", 3};
  r.From = "abc";
  // Set so that the exact comparison with kFilledJson proves a member outside the table is not
  // written.
  r.Scratch = "local only";
  return r;
}

// The exact text of Filled(), without blanks. The whole-number double 3 is written without a
// fraction, and the inner quotes of "from" are escaped once for the outer string.
constexpr std::string_view kFilledJson =
    R"({"_id":"c1","instID":"BTC-USDT","price":0.1,"ts":1700000000000,"count":7,)"
    R"("confirm":true,"timeStamp":"2023-11-15T06:13:20.123+08:00",)"
    R"("lastUpdate":"0001-01-01T00:00:00Z","extra":{"k":5,"f":2.5},"tags":["a","b"],)"
    R"("Data":["1700000000000","1.5"],"nested":{"name":"n","weight":3},"ref":null,)"
    R"("from":"\"abc\""})";

TEST(JsonRecord, EncodesInTableOrderAndReadsBack) {
  Rec original = Filled();
  ASSERT_EQ(Encode(original), kFilledJson);

  Rec back;
  Error err = Decode(kFilledJson, back);
  ASSERT_TRUE(err.ok()) << err.message();
  // The texts agree although the dynamic 5 went out as an Int64 and came back as a Float64, since
  // both are written as 5. The kind is therefore checked separately below.
  EXPECT_EQ(Encode(back), kFilledJson);
  EXPECT_EQ(back.From, "abc");
  EXPECT_EQ(back.Timestamp.UnixNanos(), original.Timestamp.UnixNanos());
  EXPECT_TRUE(back.LastUpdate.IsZero());
  EXPECT_EQ(back.Nested.Weight, 3);
  EXPECT_EQ(back.Ref, nullptr);
  EXPECT_TRUE(back.Scratch.empty());
  // Numbers inside dynamic values come back as Float64.
  const Object* extra = back.Extra.if_object();
  ASSERT_NE(extra, nullptr);
  ASSERT_EQ(extra->size(), 2u);
  EXPECT_EQ((*extra)[0].first, "k");
  EXPECT_EQ((*extra)[0].second, Value(5.0));

  // EncodeTo adds to the end of the string and must keep what is already there.
  std::string appended = "prefix:";
  EncodeTo(appended, original);
  EXPECT_EQ(appended, "prefix:" + std::string(kFilledJson));
}

TEST(JsonRecord, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The third and fourth cases hold the exact key last and first, so the exact match has to win
  // whatever the order in the text. The last case shows that an unknown key is skipped without an
  // error.
  const Case cases[] = {
      {R"({"INSTID":"upper"})", "upper"},
      {R"({"InstId":"mixed"})", "mixed"},
      {R"({"instid":"lower","instID":"exact"})", "exact"},
      {R"({"instID":"exact","INSTID":"upper"})", "exact"},
      {R"({"inst_id":"other"})", ""},
  };
  for (const Case& c : cases) {
    Rec r;
    Error err = Decode(c.json, r);
    EXPECT_TRUE(err.ok()) << c.json << ": " << err.message();
    EXPECT_EQ(r.InstID, c.want) << c.json;
  }

  // A key that is exactly another field's belongs to that field only.
  TwoCase t;
  ASSERT_TRUE(Decode(R"({"ID":"x"})", t).ok());
  EXPECT_EQ(t.Lower, "");
  EXPECT_EQ(t.Upper, "x");
  // The same record is reused: "Id" is exactly neither key, so it matches both ignoring case, and
  // Upper changes from x to y.
  ASSERT_TRUE(Decode(R"({"Id":"y"})", t).ok());
  EXPECT_EQ(t.Lower, "y");
  EXPECT_EQ(t.Upper, "y");
}

// A value of the wrong type leaves its field as it was and is reported by key,
// while the other fields still decode.
TEST(JsonRecord, WrongTypeLeavesFieldAndReportsKey) {
  struct Case {
    const char* member;  // key and value, spliced into the document
    const char* key;     // named in the error
  };
  // The large numbers sit one past a limit: 9223372036854775808 for 64 bits and 2147483648 for
  // int. For "from", the string "5" is refused because its inner text is a number, and the empty
  // string because it holds no JSON at all.
  const Case cases[] = {
      {R"("price":"1")", "price"},
      {R"("ts":2.5)", "ts"},
      {R"("ts":1e30)", "ts"},
      {R"("ts":9223372036854775808)", "ts"},
      {R"("ts":"5")", "ts"},
      {R"("count":2147483648)", "count"},
      {R"("confirm":1)", "confirm"},
      {R"("timeStamp":"yesterday")", "timeStamp"},
      {R"("timeStamp":5)", "timeStamp"},
      {R"("tags":"a")", "tags"},
      {R"("Data":{})", "Data"},
      {R"("nested":[])", "nested"},
      {R"("nested":{"weight":"x"})", "nested.weight"},
      {R"("ref":3)", "ref"},
      {R"("from":"abc")", "from"},
      {R"("from":"")", "from"},
      {R"("from":"5")", "from"},
      {R"("from":7)", "from"},
  };
  for (const Case& c : cases) {
    Rec r = Filled();
    // The good member comes after the bad one, so a decoder that stopped at the first error would
    // leave instID at its old value.
    std::string doc = std::string("{") + c.member + R"(,"instID":"NEW"})";
    Error err = Decode(doc, r);
    Rec want = Filled();
    want.InstID = "NEW";
    EXPECT_EQ(Encode(r), Encode(want)) << doc;
    ASSERT_FALSE(err.ok()) << doc;
    // The quotes are part of the search, so a nested error has to carry its whole path, as in
    // "nested.weight", and not just the last key.
    EXPECT_NE(err.message().find('"' + std::string(c.key) + '"'), std::string::npos)
        << doc << " -> " << err.message();
  }
}

TEST(JsonRecord, FirstErrorWinsAndArrayElementsDecodeIndividually) {
  Rec r;
  // The bad tags element comes first in the text, yet the error has to name price, which stands
  // before count and tags in the field table.
  Error err = Decode(R"({"tags":["a",1,"c"],"price":"x","count":"y"})", r);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("\"price\""), std::string::npos) << err.message();
  // The element of the wrong type keeps its place as an empty string, so later elements do not
  // shift.
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonRecord, NullLeavesPlainFieldsAndEmptiesNullableOnes) {
  Rec r = Filled();
  // Filled leaves Ref null, so it is set here; otherwise the null in the document would have
  // nothing to empty.
  r.Ref = std::make_shared<Inner>(Inner{"x", 1});
  Error err = Decode(R"({"_id":null,"price":null,"timeStamp":null,"from":null,"tags":null,)"
                     R"("nested":null,"extra":null,"Data":null,"ref":null})",
                     r);
  ASSERT_TRUE(err.ok()) << err.message();
  // Only Extra and Data need changing, because Ref is already null in Filled and the plain fields
  // must keep their values.
  Rec want = Filled();
  want.Extra = Value();
  want.Data.reset();
  EXPECT_EQ(Encode(r), Encode(want));
}

TEST(JsonRecord, IntegersAcceptIntegralNumbersInRange) {
  struct Case {
    const char* json;
    std::int64_t ts;
  };
  // Both ends of the 64-bit range must come through exactly. Spelling does not matter as long as
  // the value is whole: 3.0 gives 3, and 1.7e12 gives 1700000000000.
  const Case cases[] = {
      {R"({"ts":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"ts":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"ts":3.0})", 3},
      {R"({"ts":1.7e12})", 1'700'000'000'000},
  };
  for (const Case& c : cases) {
    Rec r;
    Error err = Decode(c.json, r);
    EXPECT_TRUE(err.ok()) << c.json << ": " << err.message();
    EXPECT_EQ(r.Ts, c.ts) << c.json;
  }
  Rec r;
  ASSERT_TRUE(Decode(R"({"count":-2147483648,"price":12})", r).ok());
  EXPECT_EQ(r.Count, std::numeric_limits<int>::min());
  EXPECT_EQ(r.Price, 12.0);
}

TEST(JsonRecord, InvalidInputLeavesRecordUntouched) {
  // Some of these break only after a complete "_id" member, so storing members while the text is
  // still unchecked would leave x in the record. "[1,2]", "null" and the lone string are valid
  // JSON but not objects.
  const char* docs[] = {
      "",      "{",    R"({"_id":"x",})", R"({"_id":"x"} {})",  R"({"_id":"x"}garbage)",
      "[1,2]", "null", R"("text")",       "{\"_id\":\"\xff\"}",
  };
  for (const char* doc : docs) {
    Rec r = Filled();
    Error err = Decode(doc, r);
    EXPECT_FALSE(err.ok()) << doc;
    EXPECT_EQ(Encode(r), kFilledJson) << doc;
  }
}

TEST(JsonRecord, DoublyEncodedField) {
  Rec r;
  r.From = "say \"hi\"";
  std::string text = Encode(r);
  // Quotes are escaped twice: the inner text is "say \"hi\"", and wrapping that in a string turns
  // each inner \" into \\\" and the inner text's own outer quotes into \".
  EXPECT_NE(text.find(R"("from":"\"say \\\"hi\\\"\"")"), std::string::npos) << text;
  Rec back;
  ASSERT_TRUE(Decode(text, back).ok());
  EXPECT_EQ(back.From, "say \"hi\"");

  // Any member type can travel doubly encoded.
  Wrapped w{{1, -2}};
  EXPECT_EQ(Encode(w), R"({"list":"[1,-2]"})");
  Wrapped wb;
  // The inner text is parsed as a JSON document of its own, so blanks around and inside the list
  // are accepted.
  ASSERT_TRUE(Decode(R"({"list":" [ 3 ] "})", wb).ok());
  EXPECT_EQ(wb.List, std::vector<std::int64_t>{3});
}

TEST(JsonRecord, OptionalListNullVersusEmpty) {
  Rec r;
  EXPECT_NE(Encode(r).find(R"("Data":null)"), std::string::npos);
  r.Data.emplace();
  EXPECT_NE(Encode(r).find(R"("Data":[])"), std::string::npos);

  Rec back;
  ASSERT_TRUE(Decode(R"({"Data":[]})", back).ok());
  ASSERT_TRUE(back.Data.has_value());
  EXPECT_TRUE(back.Data->empty());
  ASSERT_TRUE(Decode(R"({"Data":null})", back).ok());
  EXPECT_FALSE(back.Data.has_value());
}

TEST(JsonRecord, TextKeyedMapAsObjectInByteOrder) {
  Keyed k;
  EXPECT_EQ(Encode(k), R"({"map":null})");
  // An engaged but empty map is written as {}, which keeps it distinct from the null of an absent
  // one.
  k.Map.emplace();
  EXPECT_EQ(Encode(k), R"({"map":{}})");
  // Bytes, not letters, order the members: upper case first, UTF-8 last.
  k.Map->emplace("b", Inner{"b", 1});
  k.Map->emplace("é", Inner{"e", 2});
  k.Map->emplace("B", Inner{"B", 0.5});
  k.Map->emplace("a", Inner{"a", 3});
  // The first bytes give the order: B is 0x42, a is 0x61, b is 0x62, and é starts with 0xC3 in
  // UTF-8. The order of insertion has no effect.
  constexpr std::string_view kText =
      R"({"map":{"B":{"name":"B","weight":0.5},"a":{"name":"a","weight":3},)"
      R"("b":{"name":"b","weight":1},"é":{"name":"e","weight":2}}})";
  EXPECT_EQ(Encode(k), kText);
  Keyed back;
  ASSERT_TRUE(Decode(kText, back).ok());
  EXPECT_EQ(Encode(back), kText);

  // The object replaces the whole map; member records follow the record rules.
  ASSERT_TRUE(Decode(R"({"MAP":{"x":{"Weight":4}}})", back).ok());
  ASSERT_TRUE(back.Map.has_value());
  ASSERT_EQ(back.Map->size(), 1u);
  EXPECT_EQ(back.Map->at("x").Weight, 4);

  // A bad member is reported under its key; the other members still decode.
  Error err = Decode(R"({"map":{"p":{"weight":"heavy"},"q":{"weight":1}}})", back);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("map.p.weight"), std::string::npos) << err.message();
  EXPECT_EQ(back.Map->at("q").Weight, 1);

  // Not an object: the map stays as it was; null empties it.
  EXPECT_FALSE(Decode(R"({"map":[]})", back).ok());
  // The two entries are p and q from the decode before: p was kept even though its weight was
  // refused, and the failed decode here removed neither.
  EXPECT_EQ(back.Map->size(), 2u);
  ASSERT_TRUE(Decode(R"({"map":null})", back).ok());
  EXPECT_FALSE(back.Map.has_value());
}

TEST(JsonRecord, SharedPointerFields) {
  Rec r;
  r.Ref = std::make_shared<Inner>(Inner{"shared", 2});
  EXPECT_NE(Encode(r).find(R"("ref":{"name":"shared","weight":2})"), std::string::npos);

  // Decoding replaces the pointee instead of writing through it.
  std::shared_ptr<Inner> other = r.Ref;
  ASSERT_TRUE(Decode(R"({"ref":{"name":"new"}})", r).ok());
  EXPECT_EQ(other->Name, "shared");
  ASSERT_NE(r.Ref, nullptr);
  EXPECT_EQ(r.Ref->Name, "new");
  // The document gives no weight, so the 2 comes from the old pointee: the new object starts from
  // the old one's values and then takes the members present.
  EXPECT_EQ(r.Ref->Weight, 2);

  Rec fresh;
  ASSERT_TRUE(Decode(R"({"ref":{"weight":4.5}})", fresh).ok());
  ASSERT_NE(fresh.Ref, nullptr);
  EXPECT_EQ(fresh.Ref->Weight, 4.5);
}

TEST(JsonWriter, FloatsInShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to 1e20, and an exponent at 1e-7 and from 1e21 on. The
  // exponent has no padding zeros, and a positive one carries its plus sign. NaN and the
  // infinities have no JSON form and become null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3, "3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDouble(out, c.value);
    EXPECT_EQ(out, c.want) << c.want;
    // The null cases are left out because strtod cannot read them back. Since -0.0 equals 0 in
    // this comparison, only the text check above covers the sign of zero.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // A std::string rather than a C string, because one case holds a zero byte and needs its
    // explicit length of 3.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"\u4e2d\u6587 \U0001F600", "\"\u4e2d\u6587 \U0001F600\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe4\xb8", R"("cut\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.text);
    EXPECT_EQ(out, c.want);
    boost::json::error_code ec;
    // Parsing the output with another library's parser shows that it is valid JSON even where the
    // input was not valid UTF-8.
    boost::json::value back = boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

TEST(JsonValue, DecodedNumbersAreFloat64AndIntegersEncodeAsIntegers) {
  std::vector<Value> list;
  ASSERT_TRUE(Decode(R"(["1",2,2.5,true,null,[1],{"a":-3}])", list).ok());
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0], Value("1"));
  EXPECT_EQ(list[1], Value(2.0));
  EXPECT_EQ(list[2], Value(2.5));
  EXPECT_EQ(list[3], Value(true));
  EXPECT_TRUE(list[4].is_null());
  EXPECT_EQ(list[5], Value(Array{Value(1.0)}));
  EXPECT_EQ(list[6], Value(Object{{"a", Value(-3.0)}}));

  // Integers and whole doubles look alike in the text, as the two 7s show, while 1e21 takes the
  // exponent form.
  std::vector<Value> built = {Value(std::int64_t{1'700'000'000'000}),
                              Value(7),
                              Value(7.0),
                              Value(1e21),
                              Value(nullptr),
                              Value(std::string_view("s"))};
  EXPECT_EQ(Encode(built), R"([1700000000000,7,7,1e+21,null,"s"])");
  EXPECT_EQ(Value(7).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(std::int64_t{7}).kind(), Value::Kind::Int64);
  // Equality includes the kind, so the same number held as Int and as Int64 compares unequal.
  EXPECT_NE(Value(7), Value(std::int64_t{7}));
  EXPECT_NE(Value(Array{Value(1.0)}), Value(Array{Value(1.0), Value(2.0)}));
}

TEST(JsonParse, KeepsIntegersExactAndReportsErrors) {
  boost::json::value doc;
  // The value of "a" is 2^53 + 1, which no double holds, so reading it through a double would
  // change it. "b" is 2^64 - 1 and fits only the unsigned type, while "e" is 2^64 + 1 and rounds
  // to the double 2^64.
  Error err = Parse(R"({"a":9007199254740993,"b":18446744073709551615,"c":1.5,)"
                    R"("d":128425.99977301765,"e":18446744073709551617,"f":1e400,"g":-1e-400})",
                    doc);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(doc.at("a").as_int64(), 9007199254740993);
  EXPECT_EQ(doc.at("b").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(doc.at("c").as_double(), 1.5);
  // Doubles are the nearest to their text, beyond the integer types too; what
  // no double holds keeps Boost.JSON's reading.
  EXPECT_EQ(doc.at("d").as_double(), 128425.99977301765);
  EXPECT_EQ(doc.at("e").as_double(), 18446744073709551616.0);
  EXPECT_EQ(doc.at("f").as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(doc.at("g").as_double(), 0.0);

  err = Parse(R"({"a":1,})", doc);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(doc.at("a").as_int64(), 9007199254740993);  // untouched

  Rec r;
  // None of the document's keys belongs to Rec, which is no error; a value that is not an object
  // is one, as the next check shows.
  ASSERT_TRUE(DecodeValue(doc, r).ok());
  EXPECT_FALSE(DecodeValue(boost::json::value(3), r).ok());
}

// Only members the fast record read takes, so documents of the plain shape
// skip the document tree; it must give exactly what the tree gives.
struct Flat {
  std::string Id;
  double Price = 0;
  std::int64_t Ts = 0;
  int Count = 0;
  bool Confirm = false;
  ZonedTime Timestamp;
  Value Extra;
  std::vector<std::string> Tags;
  std::optional<std::vector<Value>> Data;
  // An optional scalar, so null has to empty it, while the plain Price keeps its value on null.
  std::optional<double> Maybe;

  static constexpr auto kJsonFields =
      Fields(Field("_id", &Flat::Id), Field("price", &Flat::Price), Field("ts", &Flat::Ts),
             Field("count", &Flat::Count), Field("confirm", &Flat::Confirm),
             Field("timeStamp", &Flat::Timestamp), Field("extra", &Flat::Extra),
             Field("tags", &Flat::Tags), Field("Data", &Flat::Data), Field("maybe", &Flat::Maybe));
};
// Guards the comparison test below: if Flat stopped qualifying for the fast read, both sides would
// go through the tree and the test would prove nothing.
static_assert(detail::PlainRecord<Flat>());
static_assert(!detail::PlainRecord<Rec>());  // nested, shared and doubly encoded members

// Every field gets a value that is neither default nor null, so that keeping, replacing and
// emptying a field can each be seen.
Flat FilledFlat() {
  Flat f;
  f.Id = "old";
  f.Price = 1.25;
  f.Ts = 11;
  f.Count = 3;
  f.Confirm = true;
  f.Timestamp = ZonedTime(1'700'000'000'123'000'000, Shanghai());
  f.Extra = Value("x");
  f.Tags = {"t"};
  f.Data = std::vector<Value>{Value("1"), Value("2")};
  f.Maybe = 4.5;
  return f;
}

TEST(JsonRecord, PlainDocumentsDecodeAsTheirDocumentTreeDoes) {
  // Builds a list of 70 strings, "0" to "69", valid JSON that differs from the usual documents
  // only in its length.
  const std::string many_elements = [] {
    std::string d = R"({"Data":[)";
    for (int i = 0; i < 70; ++i) d += (i ? ",\"" : "\"") + std::to_string(i) + '"';
    return d + "]}";
  }();
  // Puts price before 40 unknown members, k0 to k39, so a read that gives up part way must still
  // end with price at 2 and report no error.
  const std::string many_members = [] {
    std::string d = R"({"price":2)";
    for (int i = 0; i < 40; ++i) d += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    return d + "}";
  }();
  // Valid and broken documents are mixed on purpose, since the two paths must agree on what they
  // refuse as well as on what they store.
  const std::string docs[] = {
      // The usual shapes, blanks, order, unknown members, empty containers.
      R"({"_id":"a1","price":36512.3,"ts":1700000000000,"count":-7,"confirm":false,)"
      R"("timeStamp":"2023-11-15T06:13:20+08:00","extra":[1,"a",null],"tags":["x","y"],)"
      R"("Data":["1700000000000","36512.3",2,true,null],"maybe":0.1})",
      " \t\r\n{ \"price\" : 2 , \"_id\" : \"b\" , \"Data\" : [ ] } \n",
      "{}",
      R"({"other":1,"more":[1,2],"_id":"k"})",
      R"({"other":{"a":1},"_id":"k"})",
      R"({"other":[[1]],"_id":"k"})",
      // Keys the tree matches without their exact case, or twice.
      R"({"PRICE":2})",
      R"({"Price":2,"price":3})",
      R"({"price":2,"price":3})",
      // Nulls: plain fields keep their values, nullable ones empty.
      R"({"_id":null,"price":null,"ts":null,"confirm":null,"timeStamp":null,"extra":null,)"
      R"("tags":null,"Data":null,"maybe":null})",
      R"({"tags":["a",null,"c"],"Data":[null]})",
      // Values of the wrong type are reported.
      R"({"price":"1","_id":"n"})",
      R"({"ts":2.5})",
      R"({"ts":3.0})",
      R"({"ts":1e2})",
      R"({"ts":9223372036854775807})",
      R"({"ts":-9223372036854775808})",
      R"({"ts":9223372036854775808})",
      R"({"count":2147483648})",
      R"({"count":-2147483648})",
      R"({"confirm":1})",
      R"({"timeStamp":"yesterday"})",
      R"({"timeStamp":"2023-11-15T06:13:20.5Z"})",
      R"({"tags":["a",1]})",
      R"({"Data":{}})",
      R"({"Data":"x"})",
      R"({"maybe":"x"})",
      // Numbers at the edges of the grammar and of the double range.
      R"({"price":-0,"Data":[-0,-0.0,0e5]})",
      R"({"price":1e400})",
      R"({"price":-1e-400})",
      R"({"price":5e-324,"Data":[2.2250738585072014e-308]})",
      R"({"price":128425.99977301765,"Data":[9007199254740993,18446744073709551617]})",
      R"({"price":1.5E+3,"Data":[1e-7,12345678901234567890123]})",
      R"({"price":01})",
      R"({"price":1.})",
      R"({"price":.5})",
      R"({"price":-})",
      R"({"price":+1})",
      R"({"price":1e})",
      R"({"price":Infinity})",
      // Strings beyond plain ASCII, and what JSON text may not hold.
      R"({"_id":"a\"b","tags":["\u00e9"]})",
      "{\"_id\":\"\xc3\xa9\"}",
      "{\"_id\":\"\xff\"}",
      "{\"_id\":\"a\x01\"}",
      "{\"_id\":\"a\x7f b\"}",
      // Broken documents, and what does not fit the fixed room.
      R"({"_id":"x",})",
      R"({"_id":"x"}garbage)",
      R"({"_id":"x"} {})",
      R"({"_id" "x"})",
      R"({"confirm":tru})",
      R"({"_id":"x")",
      R"([1,2])",
      "null",
      "",
      many_elements,
      many_members,
  };
  for (const std::string& doc : docs) {
    Flat fast = FilledFlat();
    const Error fast_err = Decode(doc, fast);

    Flat tree = FilledFlat();
    boost::json::value document;
    Error tree_err = Parse(doc, document);
    // Decoding runs only after a successful parse, so for broken text the record stays as filled
    // and the parser's error is the one compared.
    if (tree_err.ok()) tree_err = DecodeValue(document, tree);

    EXPECT_EQ(fast_err.ok(), tree_err.ok()) << doc;
    EXPECT_EQ(fast_err.message(), tree_err.message()) << doc;
    EXPECT_EQ(Encode(fast), Encode(tree)) << doc;
    // Values are compared directly as well, because the encoded text hides the kind of a number:
    // an Int 7 and a Float64 7 are both written as 7.
    EXPECT_EQ(fast.Data, tree.Data) << doc;
    EXPECT_EQ(fast.Extra, tree.Extra) << doc;
    // The text shows only an offset from UTC, which different zones can share, so the zone itself
    // is compared too.
    EXPECT_EQ(fast.Timestamp.zone(), tree.Timestamp.zone()) << doc;
  }
}

}  // namespace
}  // namespace platform::json
