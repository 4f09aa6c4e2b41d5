#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/log/line.h"
#include "platform/log/log.h"
#include "sample_candle.h"
#include "utils/func_name.h"

namespace {

void BM_FormatCandle(benchmark::State& state) {
  auto candle = std::make_shared<core::Candle>(bench::SampleCandle());
  for (auto _ : state) {
    std::string msg = platform::log::Format("modules::MyCandle::Process", " candle:", candle);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_FormatCandle);

// The writer thread's share: time, level and quoting of one finished message.
void BM_AppendLine(benchmark::State& state) {
  std::string msg =
      platform::log::Format("modules::MyCandle::Process", " candle:", bench::SampleCandle());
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

int DevNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Caller's cost of a debug line, format and hand-over included; the final Flush
// makes the run include draining every line into /dev/null.
void BM_EmitCandleToDevNull(benchmark::State& state) {
  if (state.thread_index() == 0) {
    platform::log::SetSink(DevNull());
    platform::log::SetLevel(platform::log::Level::Debug);
  }
  auto candle = std::make_shared<core::Candle>(bench::SampleCandle());
  for (auto _ : state) {
    platform::log::Debug("modules::MyCandle::Process", " candle:", candle);
  }
  platform::log::Flush();
  if (state.thread_index() == 0) platform::log::SetSink(STDERR_FILENO);
}
BENCHMARK(BM_EmitCandleToDevNull)->UseRealTime();
BENCHMARK(BM_EmitCandleToDevNull)->Threads(4)->UseRealTime();

// The same for a line that carries the stored JSON of a candle, which the
// writer thread quotes.
void BM_EmitCandleJsonToDevNull(benchmark::State& state) {
  platform::log::SetSink(DevNull());
  platform::log::SetLevel(platform::log::Level::Debug);
  const std::string json = platform::json::Encode(bench::SampleCandle());
  for (auto _ : state) {
    platform::log::Info("candle Save to String: ", json);
  }
  platform::log::Flush();
  platform::log::SetSink(STDERR_FILENO);
}
BENCHMARK(BM_EmitCandleJsonToDevNull)->UseRealTime();

void BM_GetFuncName(benchmark::State& state) {
  for (auto _ : state) {
    std::string name = utils::GetFuncName();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_GetFuncName);

}  // namespace
