#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Splits at every separator; adjacent separators give empty items and an empty
// text gives one empty item.
std::vector<std::string> Split(std::string_view text, char separator);

}  // namespace utils
