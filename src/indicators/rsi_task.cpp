#include "indicators/rsi_task.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "indicators/indicator_candle_read.h"
#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/candle.h"
#include "records/candle_list.h"
#include "records/period.h"
#include "records/record_data.h"
#include "runtime/core.h"
#include "shipping/write_log.h"
#include "store/store_key.h"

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

// 100 - 100 / (1 + gain / loss), and 100 when nothing was lost.
double RsiValue(double avg_gain, double avg_loss) {
  if (avg_loss == 0) return 100;
  return 100 - 100 / (avg_gain / avg_loss + 1);
}

// Means of `width` neighbouring values; a list too short for one window, or a
// width of at most 1, is returned as it is.
std::vector<double> Smooth(const std::vector<double>& values, std::int64_t width) {
  if (width <= 1 || static_cast<std::int64_t>(values.size()) < width) return values;
  const auto w = static_cast<std::size_t>(width);
  std::vector<double> out;
  out.reserve(values.size() - w + 1);
  for (std::size_t k = 0; k + w <= values.size(); ++k) {
    double sum = 0;
    for (std::size_t i = k; i < k + w; ++i) sum += values[i];
    out.push_back(sum / static_cast<double>(width));
  }
  return out;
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
  // Qualified: argument lookup would find the core twin as well.
  auto [list, read_err] = co_await modules::GetRangeCandleSortedSet(
      core, set_name, wanted, ptime::FromUnixMillis(ts, ptime::Local()));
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

std::pair<std::vector<double>, Error> CalculateRSI(const std::vector<double>& prices,
                                                   std::int64_t period) {
  // A period below 1 would divide by zero.
  if (period < 1) return {{}, Error("RSI period must be at least 1")};
  const auto n = static_cast<std::size_t>(period);
  if (prices.size() < n + 1) return {{}, Error("not enough data to calculate RSI")};
  const auto p = static_cast<double>(period);

  double gain_sum = 0;
  double loss_sum = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const double change = prices[i] - prices[i - 1];
    if (change > 0) {
      gain_sum += change;
    } else {
      loss_sum -= change;
    }
  }
  double avg_gain = gain_sum / p;
  double avg_loss = loss_sum / p;

  std::vector<double> rsi;
  rsi.reserve(prices.size() - n);
  rsi.push_back(RsiValue(avg_gain, avg_loss));
  // Each later change enters once, after the seed's last one.
  for (std::size_t j = n + 1; j < prices.size(); ++j) {
    const double change = prices[j] - prices[j - 1];
    const double gain = change > 0 ? change : 0;
    const double loss = change > 0 ? 0 : -change;
    avg_gain = ((p - 1) * avg_gain + gain) / p;
    avg_loss = ((p - 1) * avg_loss + loss) / p;
    rsi.push_back(RsiValue(avg_gain, avg_loss));
  }
  return {std::move(rsi), Error()};
}

std::pair<StochRsiLines, Error> CalculateStochRSI(const std::vector<double>& rsi,
                                                  std::int64_t period, std::int64_t k_smoothing,
                                                  std::int64_t d_smoothing) {
  // An empty window has no lowest or highest value.
  if (period < 1) return {{}, Error("StochRSI period must be at least 1")};
  const auto n = static_cast<std::size_t>(period);
  if (rsi.size() < n) return {{}, Error("not enough data to calculate StochRSI")};

  std::vector<double> raw;
  raw.reserve(rsi.size() - n + 1);
  for (std::size_t i = n; i <= rsi.size(); ++i) {
    double low = rsi[i - n];
    double high = rsi[i - n];
    for (std::size_t k = i - n + 1; k < i; ++k) {
      if (rsi[k] < low) low = rsi[k];
      if (rsi[k] > high) high = rsi[k];
    }
    raw.push_back(low != high ? (rsi[i - 1] - low) / (high - low) : 0);
  }
  StochRsiLines lines;
  lines.K = Smooth(raw, k_smoothing);
  lines.D = Smooth(lines.K, d_smoothing);
  return {std::move(lines), Error()};
}

}  // namespace modules
