#pragma once

#include <cstddef>
#include <string_view>

namespace test_support {

// How often `part` (not empty) occurs in `text`, overlaps included.
inline std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace test_support
