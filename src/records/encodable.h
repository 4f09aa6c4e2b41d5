#pragma once

#include "platform/error.h"

namespace core {

struct Candle;
struct MaX;
struct Rsi;
struct StockRsi;

// Whether the record can be written as JSON. JSON has no NaN or infinity and
// the writer puts null in their place, so a record holding one in its numbers
// (or among the numbers of its Data) fails with the first such field named.
platform::Error CheckEncodable(const Candle& candle);
platform::Error CheckEncodable(const MaX& max);
platform::Error CheckEncodable(const Rsi& rsi);
platform::Error CheckEncodable(const StockRsi& rsi);

}  // namespace core
