#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/json.h"
#include "sample_candle.h"

namespace {

namespace json = platform::json;

void BM_EncodeCandle(benchmark::State& state) {
  const core::Candle candle = bench::SampleCandle();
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
  const std::string text = json::Encode(bench::SampleCandle());
  for (auto _ : state) {
    core::Candle candle;
    platform::Error err = json::Decode(text, candle);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(candle);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCandle);

}  // namespace
