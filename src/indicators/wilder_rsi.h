#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace modules {

// Wilder's RSI fed one close at a time: the plain means of the gains and
// losses of changes 1..period seed it, and each later change k enters once,
// avg = ((period - 1) * avg + change_k) / period. A value with no store.
class WilderRsi {
 public:
  // `period` at least 1.
  explicit WilderRsi(std::int64_t period);

  // Takes the next close. A close that is not a finite number is refused and
  // changes nothing: it would bend every later value.
  platform::Error Update(double close);

  // Whether `period` changes were seen, so that Value means something.
  bool Initialized() const { return changes_ >= period_; }
  // 100 - 100 / (1 + gain / loss), and 100 when nothing was lost.
  double Value() const;

 private:
  std::int64_t period_;
  std::int64_t changes_ = 0;  // counted up to `period_` only, while the seed forms
  bool has_close_ = false;
  double last_close_ = 0;
  double gain_ = 0;  // the seed's sums, then the averages
  double loss_ = 0;
};

// The RSI of `prices` (oldest first) after each close from the one that
// completes the seed: prices.size() - period values, oldest first; an error
// below period + 1 prices, for a period below 1 or a close that is no finite
// number.
std::pair<std::vector<double>, platform::Error> CalculateRSI(const std::vector<double>& prices,
                                                             std::int64_t period);

}  // namespace modules
