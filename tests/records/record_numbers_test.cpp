// Every record the service reads back keeps its floats exactly: the text it
// was sent decodes and encodes to the same bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/ticker.h"
#include "series/plate.h"

namespace core {
namespace {

namespace json = platform::json;
using json::Value;

// The text of `record` and the text that decoding it gives back.
template <class T>
std::pair<std::string, std::string> RoundTrip(const T& record) {
  const std::string text = json::Encode(record);
  T back;
  const platform::Error err = json::Decode(text, back);
  return {text, err.ok() ? json::Encode(back) : err.message()};
}

Candle CandleHolding(double v) {
  Candle c;
  c.InstID = "BTC-USDT";
  c.Period = "1m";
  c.Data = std::vector<Value>{Value("1700000000000"), Value(v)};
  c.Open = c.High = c.Low = c.Close = c.VolCcy = v;
  return c;
}

MaX MaXHolding(double v) {
  MaX m;
  m.InstID = "BTC-USDT";
  m.Period = "1m";
  m.Ts = 1'700'000'000'000;
  m.Count = 7;
  m.AvgVal = v;
  m.Data = std::vector<Value>{Value(1.7e12), Value(v)};
  return m;
}

// A moving average as upstream publishes it, a ticker, a candle as stored, the
// plate with its series, and the running soft-candle record (a bare array).
const struct {
  const char* name;
  std::function<std::pair<std::string, std::string>(double)> trip;
} kRecords[] = {
    {"candle", [](double v) { return RoundTrip(CandleHolding(v)); }},
    {"moving average", [](double v) { return RoundTrip(MaXHolding(v)); }},
    {"ticker",
     [](double v) {
       TickerInfo t;
       t.InstID = "BTC-USDT";
       t.Last = t.VolCcy24h = v;
       return RoundTrip(t);
     }},
    {"plate",
     [](double v) {
       Coaster coaster;
       coaster.Scale = v;
       coaster.CandleList.List = {std::make_shared<Candle>(CandleHolding(v))};
       coaster.Ma7List.List = {std::make_shared<MaX>(MaXHolding(v))};
       Plate plate;
       plate.InstID = "BTC-USDT";
       plate.Scale = v;
       plate.CoasterMap = {{"period1m", coaster}};
       return RoundTrip(plate);
     }},
    {"running record",
     [](double v) {
       return RoundTrip(std::vector<Value>{Value("1700000000000"), Value(v), Value(v), Value(v),
                                           Value(v), Value(v), Value(v)});
     }},
};

// Decimals Boost.JSON 1.81 reads one unit off, the edges of exact integers
// and of plain notation, and the extremes of the format.
std::vector<double> Values() {
  std::vector<double> values = {
      128425.99977301765,
      124112.31511457039,
      0.30000000000000004,
      43000.49999999999,
      0.1,
      1.5,
      9007199254740991.0,
      9007199254740992.0,
      9007199254740994.0,
      4503599627370495.5,
      18446744073709551616.0,  // 2^64: past every integer type
      1e21,
      std::nextafter(1e21, 0),
      std::nextafter(1e21, 1e22),
      1e-7,
      std::nextafter(1e-7, 0),
      std::nextafter(1e-7, 1),
      1e-6,
      std::nextafter(1e-6, 0),
      2.2250738585072014e-308,
      2.2250738585072009e-308,
      5e-324,
      std::numeric_limits<double>::max(),
  };
  const std::size_t table = values.size();
  for (std::size_t i = 0; i < table; ++i) values.push_back(-values[i]);

  // Half any finite bit pattern, half prices in a realistic range.
  std::mt19937_64 rng(20240101);
  std::uniform_real_distribution<double> price(0, 200000);
  while (values.size() < table * 2 + 10000) {
    double v = price(rng);
    if (values.size() % 2 == 0) {
      const std::uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    }
    if (std::isfinite(v)) values.push_back(v);
  }
  return values;
}

TEST(RecordNumbers, EveryFloatReadsBackAsWritten) {
  int failures = 0;
  for (const double v : Values()) {
    for (const auto& record : kRecords) {
      const auto [sent, back] = record.trip(v);
      if (sent != back && ++failures <= 5) {
        ADD_FAILURE() << record.name << " sent " << sent << "\nread back " << back;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace core
