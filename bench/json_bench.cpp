#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/time/time.h"

namespace {

namespace json = platform::json;
using platform::time::ZonedTime;

// Shaped like the service's candle record.
struct BenchCandle {
  std::string Id;
  std::string InstID;
  std::string Period;
  std::optional<std::vector<json::Value>> Data;
  std::string From;
  ZonedTime Timestamp;
  ZonedTime LastUpdate;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double VolCcy = 0;
  bool Confirm = false;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("_id", &BenchCandle::Id), json::Field("instID", &BenchCandle::InstID),
      json::Field("period", &BenchCandle::Period), json::Field("Data", &BenchCandle::Data),
      json::Field("from", &BenchCandle::From), json::Field("timeStamp", &BenchCandle::Timestamp),
      json::Field("lastUpdate", &BenchCandle::LastUpdate), json::Field("open", &BenchCandle::Open),
      json::Field("high", &BenchCandle::High), json::Field("low", &BenchCandle::Low),
      json::Field("close", &BenchCandle::Close), json::Field("volCcy", &BenchCandle::VolCcy),
      json::Field("confirm", &BenchCandle::Confirm));
};

BenchCandle Sample() {
  platform::Error err;
  platform::time::Zone shanghai = platform::time::LocateZone("Asia/Shanghai", &err);
  BenchCandle c;
  c.Id = "ba7816bf8f01cfea414140d";
  c.InstID = "BTC-USDT";
  c.Period = "15m";
  c.Data = std::vector<json::Value>{json::Value("1700000000000"), json::Value("36512.3"),
                                    json::Value("36590.1"),       json::Value("36480.7"),
                                    json::Value("36555.2"),       json::Value("123.456"),
                                    json::Value("4512345.67")};
  c.From = "upstream";
  c.Timestamp = ZonedTime(1'700'000'000'000'000'000, shanghai);
  c.LastUpdate = ZonedTime(1'700'000'012'345'678'900, shanghai);
  c.Open = 36512.3;
  c.High = 36590.1;
  c.Low = 36480.7;
  c.Close = 36555.2;
  c.VolCcy = 4512345.67;
  c.Confirm = true;
  return c;
}

void BM_EncodeCandle(benchmark::State& state) {
  const BenchCandle candle = Sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Encode(candle);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeCandle);

void BM_DecodeCandle(benchmark::State& state) {
  const std::string text = json::Encode(Sample());
  for (auto _ : state) {
    BenchCandle candle;
    platform::Error err = json::Decode(text, candle);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(candle);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCandle);

}  // namespace
