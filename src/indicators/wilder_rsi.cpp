/*
 * Computes Wilder's RSI in a single pass over the closes. CalculateRSI feeds them in order to a
 * WilderRsi, which keeps only the last close and two running averages, and collects a value after
 * each close once the seed is complete. A refused close discards the values gathered so far.
 */
#include "indicators/wilder_rsi.h"

#include <cmath>
#include <string>

namespace modules {

using platform::Error;

WilderRsi::WilderRsi(std::int64_t period) : period_(period) {}

Error WilderRsi::Update(double close) {
  if (!std::isfinite(close)) {
    return Error::Refused("RSI close is not a finite number: " + std::to_string(close));
  }
  // The first close has no change to count, which is why a period of n needs n + 1 closes.
  if (!has_close_) {
    has_close_ = true;
    last_close_ = close;
    return Error();
  }
  const double change = close - last_close_;
  last_close_ = close;
  const double gain = change > 0 ? change : 0;
  const double loss = change > 0 ? 0 : -change;
  const auto p = static_cast<double>(period_);
  if (changes_ < period_) {
    gain_ += gain;
    loss_ += loss;
    // The sums become means exactly once; the count then stays at the period and later changes
    // take the smoothing below.
    if (++changes_ == period_) {
      gain_ /= p;
      loss_ /= p;
    }
    return Error();
  }
  // With period 14, an average of 1 and a gain of 15 give (13 * 1 + 15) / 14 = 2.
  gain_ = ((p - 1) * gain_ + gain) / p;
  loss_ = ((p - 1) * loss_ + loss) / p;
  return Error();
}

double WilderRsi::Value() const {
  // Covers flat prices too, where gain and loss are both 0. Otherwise a gain of 3 to a loss of 1
  // gives 100 - 100 / 4 = 75.
  if (loss_ == 0) return 100;
  return 100 - 100 / (gain_ / loss_ + 1);
}

std::pair<std::vector<double>, Error> CalculateRSI(const std::vector<double>& prices,
                                                   std::int64_t period) {
  // A period below 1 would divide by zero.
  if (period < 1) return {{}, Error::Refused("RSI period must be at least 1")};
  const auto n = static_cast<std::size_t>(period);
  if (prices.size() < n + 1) return {{}, Error::Refused("not enough data to calculate RSI")};
  WilderRsi rsi(period);
  std::vector<double> values;
  values.reserve(prices.size() - n);
  for (const double close : prices) {
    if (Error err = rsi.Update(close); !err.ok()) return {{}, err};
    if (rsi.Initialized()) values.push_back(rsi.Value());
  }
  return {std::move(values), Error()};
}

}  // namespace modules
