#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace test_support {

// Wilder's RSI as the textbook defines it, written apart from the code under
// test: U and D are the up and down moves; the first averages are the plain
// means of moves 1..n, each later move k enters once as avg += (x_k - avg) / n;
// RSI = 100 U / (U + D), 100 when nothing fell.
inline std::vector<double> TextbookRsi(const std::vector<double>& closes, std::size_t n) {
  std::vector<double> up, down;
  for (std::size_t k = 1; k < closes.size(); ++k) {
    up.push_back(std::max(closes[k] - closes[k - 1], 0.0));
    down.push_back(std::max(closes[k - 1] - closes[k], 0.0));
  }
  const auto dn = static_cast<double>(n);
  double u = std::accumulate(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / dn;
  double d = std::accumulate(down.begin(), down.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / dn;
  const auto value = [](double u, double d) { return d == 0 ? 100 : 100 * u / (u + d); };
  std::vector<double> out = {value(u, d)};
  for (std::size_t k = n; k < up.size(); ++k) {
    u += (up[k] - u) / dn;
    d += (down[k] - d) / dn;
    out.push_back(value(u, d));
  }
  return out;
}

// Where the newest of `rsi` lies between its lowest and highest, 0 to 1.
inline double TextbookStochastic(const std::vector<double>& rsi) {
  const auto [low, high] = std::minmax_element(rsi.begin(), rsi.end());
  return *high == *low ? 0 : (rsi.back() - *low) / (*high - *low);
}

}  // namespace test_support
