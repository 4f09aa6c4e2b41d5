/*
 * Cuts a text into owned string pieces, so the returned vector stays valid after the viewed text
 * is gone.
 */
#include "utils/text.h"

namespace utils {

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::string_view::size_type start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace utils
