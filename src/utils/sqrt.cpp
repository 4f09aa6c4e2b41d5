#include "utils/sqrt.h"

#include <cmath>
#include <limits>

namespace utils {
namespace {

constexpr double kTolerance = 1e-6;
// From 1 the iterate roughly halves per step until it nears the root, so even
// 1e308 needs about 520 steps; the bound only guards against surprises.
constexpr int kMaxSteps = 2000;

}  // namespace

double Sqrt(double x) {
  if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 || std::isinf(x)) return x;
  double z = 1.0;
  for (int step = 0; step < kMaxSteps; ++step) {
    const double diff = z * z - x;
    if (std::fabs(diff) <= kTolerance) break;
    // z*z overflows for x beyond ~1e154 early on; the algebraically equal form
    // does not.
    const double next = std::isfinite(diff) ? z - diff / (2 * z) : 0.5 * (z + x / z);
    // After the first step the iterates fall towards the root from above. For
    // large x the tolerance is finer than a double can resolve, so stop once
    // they stop falling.
    if (step > 0 && next >= z) break;
    z = next;
  }
  return z;
}

}  // namespace utils
