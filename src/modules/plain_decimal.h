#pragma once

#include <string>

namespace modules {

// A price or volume in plain decimal notation with the fewest digits that read back.
std::string PlainDecimal(double value);

}  // namespace modules
