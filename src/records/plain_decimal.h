#pragma once

#include <string>
#include <string_view>

namespace modules {

// A price or volume in plain decimal notation with the fewest digits that read back.
std::string PlainDecimal(double value);

// The sum of two amounts given as texts. Where both are plain decimals (digits
// with at most one point: "105.35", "0.00000001", ".5") it is exact, their
// digits added as integers, so 0.1 + 0.2 is 0.3; written without leading zeros
// or trailing fractional zeros. Where either is not ("1e5", "-2", "+1"), it is
// the sum of the floats they read as, in PlainDecimal's form.
std::string AddDecimalTexts(std::string_view a, std::string_view b);

}  // namespace modules
