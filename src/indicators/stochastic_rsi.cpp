/*
 * Turns a series of RSI values, oldest first, into the K and D lines. CalculateStochRSI feeds a
 * sliding window that yields one raw ratio for each position once it is full, then averages the
 * raw line into K and K into D. The first refused value ends the run with empty lines.
 */
#include "indicators/stochastic_rsi.h"

#include <string>

namespace modules {
namespace {

using platform::Error;

// Means of `width` neighbouring values; a list too short for one window, or a
// width of at most 1, is returned as it is.
std::vector<double> Smooth(const std::vector<double>& values, std::int64_t width) {
  if (width <= 1 || static_cast<std::int64_t>(values.size()) < width) return values;
  const auto w = static_cast<std::size_t>(width);
  std::vector<double> out;
  out.reserve(values.size() - w + 1);
  // Each window starts one value later, so 5 values at width 3 give 3 means, from starts 0, 1 and
  // 2.
  for (std::size_t k = 0; k + w <= values.size(); ++k) {
    double sum = 0;
    for (std::size_t i = k; i < k + w; ++i) sum += values[i];
    out.push_back(sum / static_cast<double>(width));
  }
  return out;
}

}  // namespace

StochasticRsi::StochasticRsi(std::int64_t period) : period_(static_cast<std::size_t>(period)) {}

Error StochasticRsi::Update(double rsi) {
  if (!(rsi >= 0 && rsi <= 100)) {
    return Error::Refused("StochRSI input is no RSI value: " + std::to_string(rsi));
  }
  // The oldest value leaves before the new one enters: Initialized tests for equality, so the
  // window must not outgrow the period.
  if (window_.size() == period_) window_.pop_front();
  window_.push_back(rsi);
  return Error();
}

// Needs at least one accepted value, since front() of an empty deque is undefined.
double StochasticRsi::Value() const {
  double low = window_.front();
  double high = window_.front();
  for (const double v : window_) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  // A window of 30, 50, 40 gives (40 - 30) / (50 - 30) = 0.5; equal values would divide by zero.
  return low != high ? (window_.back() - low) / (high - low) : 0;
}

std::pair<StochRsiLines, Error> CalculateStochRSI(const std::vector<double>& rsi,
                                                  std::int64_t period, std::int64_t k_smoothing,
                                                  std::int64_t d_smoothing) {
  // An empty window has no lowest or highest value.
  if (period < 1) return {{}, Error::Refused("StochRSI period must be at least 1")};
  const auto n = static_cast<std::size_t>(period);
  // Past this check both lines hold at least one value, so a caller may read back().
  if (rsi.size() < n) return {{}, Error::Refused("not enough data to calculate StochRSI")};

  StochasticRsi stochastic(period);
  std::vector<double> raw;
  raw.reserve(rsi.size() - n + 1);
  for (const double value : rsi) {
    if (Error err = stochastic.Update(value); !err.ok()) return {{}, err};
    if (stochastic.Initialized()) raw.push_back(stochastic.Value());
  }
  StochRsiLines lines;
  lines.K = Smooth(raw, k_smoothing);
  lines.D = Smooth(lines.K, d_smoothing);
  return {std::move(lines), Error()};
}

}  // namespace modules
