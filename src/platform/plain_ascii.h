#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

// Whether `c` is printable ASCII other than the quote and the backslash
// (0x20..0x7E): a byte that JSON text and quoted log fields copy as it is.
inline bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The length of the leading run of such bytes in p[0, n), read eight at a
// time: escaping writers spend most of their time looking for the next byte
// that needs care, and most texts have none.
inline std::size_t PlainAsciiPrefix(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    // Each term sets a byte's high bit only if that byte, or one before it in
    // the word, is not plain: below 0x20, 0x7F or above, a quote, a backslash.
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t special = ((x - kOnes * 0x20) & ~x) | (x + kOnes) | x |
                                  ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if ((special & kHigh) != 0) break;
  }
  while (i < n && IsPlainAscii(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace platform
