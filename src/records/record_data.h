#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace core {

// The raw Data array of a record, as upstream sent it or the store gave it back,
// and every read of it by position. A reader names the rule it needs; what a
// short array or an element of the wrong kind gives is the rule's, not the
// reader's. A candle's array:
//   [0] start in ms as decimal text, [1..4] open, high, low, close,
//   [5] base volume, [6] quote volume (texts); further elements ride along.
// A moving average's: [0] its candle's start, [1] the average, [2] the count
// (numbers; upstream's carry the first two only).
namespace record_data {

inline constexpr std::size_t kStart = 0;
inline constexpr std::size_t kOpen = 1;
inline constexpr std::size_t kHigh = 2;
inline constexpr std::size_t kLow = 3;
inline constexpr std::size_t kClose = 4;
inline constexpr std::size_t kBaseVolume = 5;
inline constexpr std::size_t kQuoteVolume = 6;
// Start, four prices and two volumes: what a candle must hold to be stored,
// converted, put into a series or folded into a soft candle.
inline constexpr std::size_t kCandleLength = 7;

}  // namespace record_data

using RecordData = std::optional<std::vector<platform::json::Value>>;
using DataSpan = std::span<const platform::json::Value>;

// The elements; none when the array was never set.
DataSpan Elements(const RecordData& data);

// The element at `pos`; null beyond the end.
const platform::json::Value* At(DataSpan data, std::size_t pos);
// The element at `pos` when it is text; null otherwise.
const std::string* TextAt(DataSpan data, std::size_t pos);

// The start, Data[0], for placing and ordering records: text parsed as a
// decimal integer (0 when it does not parse, the nearest limit on overflow), a
// float truncated, an integer as itself, any other kind 0 (ToInt64). Nothing
// when the array is empty: a caller that refuses, skips or counts 0 says so.
std::optional<std::int64_t> StartMs(DataSpan data);
// Data[0] when it is text: the start as upstream and the store hold it.
const std::string* StartText(DataSpan data);
// Data[0] when it is a number, truncated to whole ms: a moving average read
// from the store, whose start text would be a fault.
std::optional<std::int64_t> NumericStartMs(DataSpan data);
// Data[0] when it is a number, as a float: the order of moving-average lists.
std::optional<double> NumericStart(DataSpan data);

// Why an amount (a price or a volume) could not be read as a finite number.
enum class AmountFault {
  kNone,
  kMissing,    // the array is shorter
  kNotText,    // upstream sends text: anything else means a broken producer
  kNotFinite,  // text that does not parse, or parses to NaN or an infinity
};
struct FiniteReading {
  double value = 0;  // when fault is kNone
  AmountFault fault = AmountFault::kNone;
};

// The amount at `pos` when it is text holding a finite number ("NaN" and
// "Infinity" parse but are no amount). The rule of every check and indicator
// that must not work on a made-up value: the caller refuses (the store, the
// RSI) or skips (the moving average) a candle without one.
FiniteReading ReadFiniteAmount(DataSpan data, std::size_t pos);
std::optional<double> FiniteAmount(DataSpan data, std::size_t pos);
// Whether every price and volume, Data[1..6], is such an amount (false for a
// shorter array): the test a candle passes before it is stored.
bool AllAmountsFinite(DataSpan data);

// The text at `pos` parsed as a float, with the parser's error: NaN and
// infinities parse, overflow gives an infinity and an error, and an element
// that is not text (or is missing) reads as empty text, which does not parse.
// The store's price test and the typed conversion read amounts so.
std::pair<double, platform::Error> ParseAmount(DataSpan data, std::size_t pos);

// The element at `pos` as a number, 0 when it holds none: text parsed (0 when
// it does not parse), numbers as themselves (ToFloat64). For records built
// here, whose amounts were checked before.
double AmountOrZero(DataSpan data, std::size_t pos);

// Log rendering of a Data list: texts bare, numbers as the logger prints them,
// "[...]" around the list and kNil when it was never set.
void AppendDataLogValue(std::string& out, const RecordData& data);
// One Data element rendered as inside a Data list.
void AppendDataLogValue(std::string& out, const platform::json::Value& value);

}  // namespace core
