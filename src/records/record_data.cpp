/*
 * Reads a record's Data array by position and renders it for the log. An optional array first
 * becomes a span, then a position becomes a pointer that is null past the end, and the readers of
 * starts and amounts build on that. They differ in the element kinds they accept and in how a miss
 * shows: an empty optional, a fault, an error or 0. Spans and pointers refer to the caller's
 * array, so they must not outlive it or a change to its size.
 */
#include "records/record_data.h"

#include <cmath>

#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "records/util.h"

namespace core {

namespace log = platform::log;
using platform::Error;
using platform::json::Value;

// An unset array and an empty one give the same empty span, so the span readers cannot tell them
// apart; only the log rendering does.
DataSpan Elements(const RecordData& data) { return data ? DataSpan(*data) : DataSpan(); }

const Value* At(DataSpan data, std::size_t pos) { return pos < data.size() ? &data[pos] : nullptr; }

const std::string* TextAt(DataSpan data, std::size_t pos) {
  const Value* element = At(data, pos);
  return element ? element->if_string() : nullptr;
}

std::optional<std::int64_t> StartMs(DataSpan data) {
  const Value* start = At(data, record_data::kStart);
  if (!start) return std::nullopt;
  return ToInt64(*start);
}

const std::string* StartText(DataSpan data) { return TextAt(data, record_data::kStart); }

// Text is refused even when it holds digits: "1700000000000" gives nothing here, while StartMs
// parses it.
std::optional<std::int64_t> NumericStartMs(DataSpan data) {
  const Value* start = At(data, record_data::kStart);
  if (!start) return std::nullopt;
  if (const double* d = start->if_float64()) return TruncateToInt64(*d);
  if (const std::int64_t* i = start->if_int64()) return *i;
  if (const int* i = start->if_int()) return *i;
  return std::nullopt;
}

// Integers up to 2^53 convert to a double exactly, far above present-day millisecond times, so
// distinct starts stay distinct when ordered.
std::optional<double> NumericStart(DataSpan data) {
  const Value* start = At(data, record_data::kStart);
  if (!start) return std::nullopt;
  if (const double* d = start->if_float64()) return *d;
  // A sample computed in process holds its time as an integer.
  if (const std::int64_t* i = start->if_int64()) return static_cast<double>(*i);
  if (const int* i = start->if_int()) return static_cast<double>(*i);
  return std::nullopt;
}

FiniteReading ReadFiniteAmount(DataSpan data, std::size_t pos) {
  // Tested here rather than through TextAt, whose null would not tell a short array from an
  // element of the wrong kind.
  if (pos >= data.size()) return {0, AmountFault::kMissing};
  const std::string* text = data[pos].if_string();
  if (!text) return {0, AmountFault::kNotText};
  auto [value, err] = platform::ParseFloat64(*text);
  if (!err.ok() || !std::isfinite(value)) return {0, AmountFault::kNotFinite};
  return {value, AmountFault::kNone};
}

std::optional<double> FiniteAmount(DataSpan data, std::size_t pos) {
  const FiniteReading reading = ReadFiniteAmount(data, pos);
  if (reading.fault != AmountFault::kNone) return std::nullopt;
  return reading.value;
}

// Data[0] is not looked at, so true says nothing about the start. An array of six elements fails
// at position 6.
bool AllAmountsFinite(DataSpan data) {
  for (std::size_t i = record_data::kOpen; i <= record_data::kQuoteVolume; ++i) {
    if (!FiniteAmount(data, i)) return false;
  }
  return true;
}

std::pair<double, Error> ParseAmount(DataSpan data, std::size_t pos) {
  const std::string* text = TextAt(data, pos);
  return platform::ParseFloat64(text ? std::string_view(*text) : std::string_view());
}

double AmountOrZero(DataSpan data, std::size_t pos) {
  const Value* element = At(data, pos);
  return element ? ToFloat64(*element) : 0;
}

// Nested arrays recurse, so ["a", ["b", "c"]] gives [a [b c]]. Texts go in without quotes, so one
// holding a space looks like two elements.
void AppendDataLogValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += log::kNil;
      break;
    case Value::Kind::Bool:
      log::AppendLogValue(out, *v.if_bool());
      break;
    case Value::Kind::String:
      out += *v.if_string();
      break;
    case Value::Kind::Float64:
      log::AppendLogValue(out, *v.if_float64());
      break;
    case Value::Kind::Int64:
      log::AppendLogValue(out, *v.if_int64());
      break;
    case Value::Kind::Int:
      log::AppendLogValue(out, *v.if_int());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : *v.if_array()) {
        if (!first) out += ' ';
        first = false;
        AppendDataLogValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object:
      // Upstream arrays hold no objects; their JSON text is plain enough.
      platform::json::AppendValue(out, v);
      break;
  }
}

void AppendDataLogValue(std::string& out, const RecordData& data) {
  if (!data) {
    out += log::kNil;
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < data->size(); ++i) {
    if (i != 0) out += ' ';
    AppendDataLogValue(out, (*data)[i]);
  }
  out += ']';
}

}  // namespace core
