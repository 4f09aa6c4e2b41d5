#pragma once

namespace utils {

// Square root by Newton's iteration from 1, stopping once |z*z - x| <= 1e-6, so
// that period-based expirations match their historic values. Negative or NaN
// input gives NaN; infinity and zero give themselves. Always terminates.
double Sqrt(double x);

}  // namespace utils
