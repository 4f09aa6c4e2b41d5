/*
 * Looks for NaN and infinities in a record's numbers before it is written as JSON. Each
 * CheckEncodable overload hands its fields, paired with the names an error shows, to CheckFinite,
 * which stops at the first bad one; for Candle and MaX, Data is scanned only once those fields
 * pass.
 */
#include "records/encodable.h"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/rsi.h"

namespace core {
namespace {

using platform::Error;
using platform::json::Value;

Error NotFinite(const char* key, double value) {
  // NaN is tested first: it compares false with 0 and would otherwise be reported as "-Inf".
  return Error(std::string("json: unsupported value for \"") + key + "\": " +
               (std::isnan(value) ? "NaN"
                : value > 0       ? "+Inf"
                                  : "-Inf"));
}

Error CheckFinite(std::initializer_list<std::pair<const char*, double>> fields) {
  for (const auto& [key, value] : fields) {
    if (!std::isfinite(value)) return NotFinite(key, value);
  }
  return Error();
}

Error CheckFiniteData(const char* key, const std::optional<std::vector<Value>>& data) {
  if (!data) return Error();
  for (const Value& v : *data) {
    // Only elements held as floats are tested, so the text "NaN" passes, being valid JSON as a
    // string.
    if (const double* d = v.if_float64(); d && !std::isfinite(*d)) return NotFinite(key, *d);
  }
  return Error();
}

}  // namespace

Error CheckEncodable(const Candle& candle) {
  Error err = CheckFinite({{"open", candle.Open},
                           {"high", candle.High},
                           {"low", candle.Low},
                           {"close", candle.Close},
                           {"volCcy", candle.VolCcy}});
  return err.ok() ? CheckFiniteData("Data", candle.Data) : err;
}

Error CheckEncodable(const MaX& max) {
  Error err = CheckFinite({{"avgVal", max.AvgVal}});
  return err.ok() ? CheckFiniteData("data", max.Data) : err;
}

Error CheckEncodable(const Rsi& rsi) { return CheckFinite({{"rsiVol", rsi.RsiVol}}); }

Error CheckEncodable(const StockRsi& rsi) {
  return CheckFinite({{"kVol", rsi.KVol}, {"dVol", rsi.DVol}});
}

}  // namespace core
