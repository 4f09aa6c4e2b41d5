#include "indicators/close_average.h"

namespace modules {

void CloseAverage::Update(std::optional<double> close) {
  // Left out: a 0 in its place would pull the average down.
  if (!close) return;
  sum_ += *close;
  if (*close > 0) counted_ += 1;
}

std::optional<double> CloseAverage::Shortfall() const {
  if (counted_ >= static_cast<double>(count_) && counted_ != 0) return std::nullopt;
  const double missing = static_cast<double>(count_) - counted_;
  return missing > 0 ? missing : 0;
}

}  // namespace modules
