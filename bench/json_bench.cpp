/*
 * Times JSON encoding and decoding of one sample candle, then compares two parsers on the same
 * documents. Document builds the text for both parser benchmarks from the argument, so their
 * results can be set side by side argument by argument. Inputs are prepared before each timed
 * loop, and the item and byte totals are reported after it, once the iteration count is known.
 */
#include <benchmark/benchmark.h>

#include <boost/json/parser.hpp>

#include <random>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "sample_candle.h"

namespace {

namespace json = platform::json;

void BM_EncodeCandle(benchmark::State& state) {
  const core::Candle candle = bench::SampleCandle();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Encode(candle);
    // Summed from the real output, and read before DoNotOptimize, which lets the compiler assume
    // the string may have changed.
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
    // A fresh record each pass, so no decode can reuse storage left by the previous one; its
    // construction and destruction are timed too.
    core::Candle candle;
    platform::Error err = json::Decode(text, candle);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(candle);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCandle);

// Argument 0: the sample candle. Argument 1: 64 prices of 17 significant
// digits, as a series of moving averages carries them.
std::string Document(std::int64_t which) {
  if (which == 0) return json::Encode(bench::SampleCandle());
  // The fixed seed gives both parser benchmarks the same 64 prices within a run of the program.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> price(1000, 200000);
  std::vector<double> prices(64);
  for (double& p : prices) p = price(rng);
  return json::Encode(prices);
}

// Boost.JSON's own parser, which misrounds some doubles: the baseline, used as
// json::Parse used it.
void BM_ParseBoostParser(benchmark::State& state) {
  const std::string text = Document(state.range(0));
  for (auto _ : state) {
    // Built inside the loop, so the parser's set-up counts towards the baseline.
    boost::json::parser parser;
    boost::json::error_code ec;
    parser.write(text.data(), text.size(), ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    boost::json::value document = parser.release();
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBoostParser)->Arg(0)->Arg(1);

// The service's parse: the same document, doubles read again with from_chars.
void BM_Parse(benchmark::State& state) {
  const std::string text = Document(state.range(0));
  for (auto _ : state) {
    boost::json::value document;
    platform::Error err = json::Parse(text, document);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

}  // namespace
