#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/line.h"
#include "platform/log/log.h"
#include "utils/func_name.h"

namespace {

// Shaped like the service's candle: the record most often logged whole.
struct BenchCandle {
  std::string Id = "3b1f0c2d9e8a7f6b5c4d3e2";
  std::string InstID = "BTC-USDT";
  std::string Period = "5m";
  std::vector<std::string> Data = {"1700000000000", "37012.5", "37050.1",   "36990.2",
                                   "37020.8",       "12.345",  "456789.12", "1"};
  std::string From = "upstream|host-1";
  long long Ts = 1700000000000;
  double Open = 37012.5;
  double High = 37050.1;
  double Low = 36990.2;
  double Close = 37020.8;
  double VolCcy = 456789.12;
  double VolCcyQuote = 12.345;
  bool Confirm = true;
  std::string LastUpdate = "2023-11-15T06:13:20+08:00";
};

void AppendLogValue(std::string& out, const BenchCandle& c) {
  platform::log::RecordWriter(out)
      .Field(c.Id)
      .Field(c.InstID)
      .Field(c.Period)
      .Field(c.Data)
      .Field(c.From)
      .Field(c.Ts)
      .Field(c.Open)
      .Field(c.High)
      .Field(c.Low)
      .Field(c.Close)
      .Field(c.VolCcy)
      .Field(c.VolCcyQuote)
      .Field(c.Confirm)
      .Field(c.LastUpdate);
}

void BM_FormatCandle(benchmark::State& state) {
  auto candle = std::make_shared<BenchCandle>();
  for (auto _ : state) {
    std::string msg = platform::log::Format("modules::MyCandle::Process", " candle:", candle);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_FormatCandle);

// The writer thread's share: time, level and quoting of one finished message.
void BM_AppendLine(benchmark::State& state) {
  std::string msg = platform::log::Format("modules::MyCandle::Process", " candle:", BenchCandle());
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    platform::log::AppendLine(buffer, platform::log::LineStyle::Plain, platform::log::Level::Debug,
                              "2023-11-15T06:13:20+08:00", msg);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_AppendLine);

// Caller's cost of a debug line, format and hand-over included; the final Flush
// makes the run include draining every line into /dev/null.
void BM_EmitCandleToDevNull(benchmark::State& state) {
  static int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (state.thread_index() == 0) {
    platform::log::SetSink(dev_null);
    platform::log::SetLevel(platform::log::Level::Debug);
  }
  auto candle = std::make_shared<BenchCandle>();
  for (auto _ : state) {
    platform::log::Debug("modules::MyCandle::Process", " candle:", candle);
  }
  platform::log::Flush();
  if (state.thread_index() == 0) platform::log::SetSink(STDERR_FILENO);
}
BENCHMARK(BM_EmitCandleToDevNull)->UseRealTime();
BENCHMARK(BM_EmitCandleToDevNull)->Threads(4)->UseRealTime();

void BM_GetFuncName(benchmark::State& state) {
  for (auto _ : state) {
    std::string name = utils::GetFuncName();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_GetFuncName);

}  // namespace
