#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace modules {

// Where the newest RSI value lies between the lowest and highest of the last
// `period`, fed one RSI value at a time: 0 to 1, and 0 while they are all
// equal. Keeps those `period` values only. A value with no store.
class StochasticRsi {
 public:
  // `period` at least 1.
  explicit StochasticRsi(std::int64_t period);

  // Takes the next RSI value; one outside 0 to 100 (NaN included) is refused
  // and changes nothing.
  platform::Error Update(double rsi);

  // Whether `period` values were seen, so that Value means something.
  bool Initialized() const { return window_.size() == period_; }
  double Value() const;

 private:
  std::size_t period_;
  std::deque<double> window_;  // the last `period_` values, oldest first
};

// The stochastic RSI lines over windows of `period` RSI values: K is the raw
// line smoothed by `k_smoothing`, D is K smoothed by `d_smoothing`, each a
// mean of that many neighbouring values (a line shorter than its width, or a
// width of at most 1, stays as it is); values between 0 and 1.
struct StochRsiLines {
  std::vector<double> K;
  std::vector<double> D;
};
std::pair<StochRsiLines, platform::Error> CalculateStochRSI(const std::vector<double>& rsi,
                                                            std::int64_t period,
                                                            std::int64_t k_smoothing,
                                                            std::int64_t d_smoothing);

}  // namespace modules
