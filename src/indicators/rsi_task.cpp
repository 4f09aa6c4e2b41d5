#include "indicators/rsi_task.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "indicators/indicator_candle_read.h"
#include "indicators/stochastic_rsi.h"
#include "indicators/wilder_rsi.h"
#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/candle.h"
#include "records/candle_list.h"
#include "records/period.h"
#include "records/record_data.h"
#include "records/store_key.h"
#include "runtime/core.h"
#include "shipping/write_log.h"

namespace modules {
namespace {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;

// The front of MakeRsi's error when fewer candles are stored than it needs.
constexpr std::string_view kShortfallPrefix = "sortedSet长度不足:";

template <typename R>
boost::asio::awaitable<void> Ship(core::Core& core, std::shared_ptr<R> record) {
  co_await core::PushToWriteLogChan(core.shipping(), *record);
}

// Hands `record` to `queue` once its consumer takes it.
template <typename R>
boost::asio::awaitable<void> HandOver(core::Queue<R>& queue, std::shared_ptr<R> record) {
  co_await queue.async_send(boost::system::error_code(), std::move(record),
                            boost::asio::use_awaitable);
}

// A sample of the series of `candle`, made now, with the fields the RSI records share.
template <typename R>
std::shared_ptr<R> NewSample(const core::Candle& candle, std::int64_t ts, std::int64_t count) {
  auto sample = std::make_shared<R>();
  sample->InstID = candle.InstID;
  sample->Period = candle.Period;
  sample->Timestamp = candle.Timestamp;
  sample->Ts = ts;
  sample->Count = count;
  sample->LastUpdate = ptime::Now();
  return sample;
}

// The closes of `candles` in their order, each Data[4] as text holding a
// finite number. A candle without one fails the whole series, naming its key
// (under the prefix of `trigger`'s series): a 0 in its place, or a gap, would
// bend every later value.
std::pair<std::vector<double>, Error> Closes(
    const core::Candle& trigger, const std::vector<std::shared_ptr<core::Candle>>& candles) {
  std::vector<double> prices;
  prices.reserve(candles.size());
  for (const auto& candle : candles) {
    const core::DataSpan data = core::Elements(candle->Data);
    const core::FiniteReading close = core::ReadFiniteAmount(data, core::record_data::kClose);
    if (close.fault == core::AmountFault::kNone) {
      prices.push_back(close.value);
      continue;
    }
    std::string why;
    switch (close.fault) {
      case core::AmountFault::kMissing:
        why = "Data has " + std::to_string(data.size()) + " elements";
        break;
      case core::AmountFault::kNotText:
        why = "close " + platform::json::Encode(data[core::record_data::kClose]) + " is not text";
        break;
      default:
        why = "close \"" + *core::TextAt(data, core::record_data::kClose) +
              "\" is not a finite number";
        break;
    }
    // The range read keeps only candles with a Data[0].
    const std::int64_t start = core::StartMs(data).value_or(0);
    return {std::vector<double>(),
            Error("no usable close in " + core::CandleKeyName(trigger, start) + ": " + why)};
  }
  return {std::move(prices), Error()};
}

}  // namespace

void MyRsi::Process(core::Core& core) const {
  platform::Spawn(core.Executor, Ship(core, std::make_shared<core::Rsi>(Rsi)));
}

void MyStockRsi::Process(core::Core& core) const {
  platform::Spawn(core.Executor, Ship(core, std::make_shared<core::StockRsi>(StockRsi)));
}

boost::asio::awaitable<std::pair<Error, std::int64_t>> MakeRsi(core::Core& core,
                                                               const core::Candle& candle,
                                                               std::int64_t count,
                                                               bool make_stock) {
  core::ServiceMetrics& metrics = core::Metrics();
  // Every error but a short series is a failure.
  const auto failed = [&metrics](Error err) {
    metrics.rsi_failed.Add();
    return std::pair(std::move(err), std::int64_t{0});
  };
  const std::optional<std::int64_t> start = core::StartMs(core::Elements(candle.Data));
  if (!start) co_return failed(Error("data is block: " + platform::json::Encode(candle.Data)));
  const std::int64_t ts = *start;
  const std::string set_name = core::store_key::CandleSet(candle.Period, candle.InstID);

  const std::int64_t wanted = 2 * count;
  auto [list, read_err] = co_await modules::GetRangeCandleSortedSet(
      *core.Store, set_name, wanted, ptime::FromUnixMillis(ts, ptime::Local()));
  if (!read_err.ok()) co_return failed(read_err);
  const std::int64_t found = list->List ? static_cast<std::int64_t>(list->List->size()) : 0;
  if (found < wanted) {
    metrics.rsi_shortfall.Add();
    co_return std::pair(
        Error(std::string(kShortfallPrefix) + std::to_string(found) + " ,无法进行rsi计算"), 0);
  }
  list->RecursiveBubbleS(found, "asc");

  auto [prices, close_err] = Closes(candle, *list->List);
  if (!close_err.ok()) co_return failed(close_err);
  auto [rsi_list, rsi_err] = CalculateRSI(prices, count);
  if (!rsi_err.ok()) {
    log::Error("Error calculating RSI:", rsi_err);
    co_return failed(rsi_err);
  }
  auto rsi = NewSample<core::Rsi>(candle, ts, count);
  rsi->RsiVol = rsi_list.back();
  // Taken as closed once the candle is older than its period less one minute.
  const std::int64_t minutes = core::PeriodToMinutes(candle.Period).first;
  const auto age =
      std::chrono::nanoseconds(rsi->LastUpdate.UnixNanos() - candle.Timestamp.UnixNanos());
  rsi->Confirm = age > std::chrono::minutes(minutes - 1);
  platform::Spawn(core.Executor, HandOver(*core.RsiProcessChan, std::move(rsi)));

  if (!make_stock) {
    metrics.rsi_made.Add();
    co_return std::pair(Error(), 0);
  }
  auto [lines, stoch_err] = CalculateStochRSI(rsi_list, count, 3, 3);
  if (!stoch_err.ok()) {
    log::Error("Error calculating StochRSI:", stoch_err);
    co_return failed(stoch_err);
  }
  auto stock = NewSample<core::StockRsi>(candle, ts, count);
  stock->KVol = lines.K.back();
  stock->DVol = lines.D.back();
  stock->Confirm = true;
  platform::Spawn(core.Executor, HandOver(*core.StockRsiProcessChan, std::move(stock)));
  metrics.rsi_made.Add();
  co_return std::pair(Error(), 0);
}

bool IsRsiShortfall(const Error& err) {
  return !err.ok() && err.message().starts_with(kShortfallPrefix);
}

}  // namespace modules
