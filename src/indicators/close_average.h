#pragma once

#include <cstdint>
#include <optional>

namespace modules {

// The moving average of a window of stored closes, fed one close at a time
// (a candle without a finite close as none): every finite close enters the
// sum, and only positive ones count towards the divisor. A value with no store.
class CloseAverage {
 public:
  // `count`: the closes the average is of.
  explicit CloseAverage(std::int64_t count) : count_(count) {}

  void Update(std::optional<double> close);

  // The positive closes counted, never more than the closes taken.
  double Counted() const { return counted_; }
  // How many positive closes are still missing for an average of `count`
  // (0 or more); none once it can be made, which takes one positive close at
  // least, whatever `count` asks.
  std::optional<double> Shortfall() const;
  // Sum over counted; only without a shortfall.
  double Average() const { return sum_ / counted_; }

 private:
  std::int64_t count_;
  double counted_ = 0;
  double sum_ = 0;
};

}  // namespace modules
