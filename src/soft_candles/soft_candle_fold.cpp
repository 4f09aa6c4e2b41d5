#include "soft_candles/soft_candle_fold.h"

#include <cmath>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/parse_number.h"
#include "records/plain_decimal.h"
#include "records/record_data.h"
#include "records/value_conversion.h"
#include "settings/env.h"

namespace modules {
namespace {

namespace json = platform::json;
namespace rd = core::record_data;
using json::Value;
using platform::Error;

// Upstream's confirmation flag: "1" once the minute is final.
constexpr std::size_t kConfirmation = 8;

// The number an element holds: a float, an integer, or text that reads as one
// (an overflow reads as infinity); nothing for anything else, NaN included.
std::optional<double> NumberOf(const Value& value) {
  double number;
  if (const std::string* text = value.if_string()) {
    auto [parsed, err] = platform::ParseFloat64(*text);
    if (!err.ok() && !std::isinf(parsed)) return std::nullopt;
    number = parsed;
  } else if (value.is_float64() || value.is_int64() || value.is_int()) {
    number = ToFloat64(value);
  } else {
    return std::nullopt;
  }
  if (std::isnan(number)) return std::nullopt;
  return number;
}

// A price or volume the minute knows: a finite number not below 0. Ticker
// minutes say "-1" for what they do not know.
std::optional<double> KnownAmount(const Value& value) {
  const std::optional<double> number = NumberOf(value);
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  return number;
}

// A known volume as the decimal text it is summed in: the text itself, or a
// number (a record of an earlier build) as its shortest decimal.
std::optional<std::string> VolumeText(const Value& value) {
  const std::optional<double> number = KnownAmount(value);
  if (!number) return std::nullopt;
  if (const std::string* text = value.if_string()) return *text;
  return PlainDecimal(*number);
}

// a <= b when both are numbers; false otherwise, so a stored value stays.
bool NotAbove(const Value& a, const Value& b) {
  const std::optional<double> x = NumberOf(a);
  const std::optional<double> y = NumberOf(b);
  return x && y && *x <= *y;
}

// The higher (lower) of two prices, the first on a tie; one that is no number
// gives way to one that is.
const Value& Higher(const Value& a, const Value& b) {
  const std::optional<double> x = NumberOf(a);
  const std::optional<double> y = NumberOf(b);
  return y && (!x || *y > *x) ? b : a;
}
const Value& Lower(const Value& a, const Value& b) {
  const std::optional<double> x = NumberOf(a);
  const std::optional<double> y = NumberOf(b);
  return y && (!x || *y < *x) ? b : a;
}

// A minute's own prices, what it does not know taken from its close. A high
// below the open or close (or a low above), which no sound feed sends, is
// widened to them, so that the period stays a candle.
struct MinutePrices {
  Value open, high, low;
};
MinutePrices PricesOf(const std::vector<Value>& minute) {
  const Value& close = minute[rd::kClose];
  const auto known_or_close = [&](std::size_t pos) -> const Value& {
    return KnownAmount(minute[pos]) ? minute[pos] : close;
  };
  const Value& open = known_or_close(rd::kOpen);
  return {open, Higher(Higher(known_or_close(rd::kHigh), open), close),
          Lower(Lower(known_or_close(rd::kLow), open), close)};
}

bool LatestKnown(const FoldedMinutes& m) { return VolumeText(m.Base) && VolumeText(m.Quote); }

std::string EarlierText(const Value& sum) { return VolumeText(sum).value_or("0"); }

// The sum of the earlier minutes and the latest one, when it knows its volumes.
std::string Total(const Value& earlier, const Value& latest, bool latest_known) {
  return AddDecimalTexts(EarlierText(earlier), latest_known ? *VolumeText(latest) : "0");
}

// Adds one update of the minute starting at `start` (not before the latest
// folded). A ticker's marker does not hide the volumes upstream gave for the
// same minute.
void FoldVolumes(FoldedMinutes& m, std::int64_t start, const Value& base, const Value& quote) {
  const std::optional<std::string> base_text = VolumeText(base);
  const std::optional<std::string> quote_text = VolumeText(quote);
  const bool known = base_text && quote_text;
  if (start > m.Minute) {
    if (LatestKnown(m)) {
      m.EarlierKnown = true;
      m.EarlierBase = Value(Total(m.EarlierBase, m.Base, true));
      m.EarlierQuote = Value(Total(m.EarlierQuote, m.Quote, true));
    }
    m.Minute = start;
  } else if (LatestKnown(m) && !known) {
    return;
  }
  m.Base = known ? Value(*base_text) : Value("-1");
  m.Quote = known ? Value(*quote_text) : Value("-1");
}

// low <= open, close <= high, every one a number.
Error CheckOrder(const std::vector<Value>& data) {
  const std::optional<double> open = NumberOf(data[rd::kOpen]);
  const std::optional<double> high = NumberOf(data[rd::kHigh]);
  const std::optional<double> low = NumberOf(data[rd::kLow]);
  const std::optional<double> close = NumberOf(data[rd::kClose]);
  if (open && high && low && close && *low <= *open && *open <= *high && *low <= *close &&
      *close <= *high) {
    return Error();
  }
  return Error::Refused("prices out of order: low " + json::Encode(data[rd::kLow]) + " open " +
                        json::Encode(data[rd::kOpen]) + " close " + json::Encode(data[rd::kClose]) +
                        " high " + json::Encode(data[rd::kHigh]));
}

// The prices by today's closes rule: the period opens at its first close, and
// a late minute's close may widen the range only.
void FoldCloses(std::vector<Value>& data, const PeriodFold* fold, bool late, const Value& close) {
  if (!fold) {
    data[rd::kOpen] = data[rd::kHigh] = data[rd::kLow] = close;
    return;
  }
  const std::vector<Value>& old = fold->Data;
  if (!late) data[rd::kOpen] = old[rd::kOpen];
  data[rd::kHigh] = NotAbove(old[rd::kHigh], close) ? close : old[rd::kHigh];
  data[rd::kLow] = NotAbove(close, old[rd::kLow]) ? close : old[rd::kLow];
}

// The conventional prices; the close is already in place.
void FoldConventional(std::vector<Value>& data, FoldedMinutes& minutes, const PeriodFold* fold,
                      const std::vector<Value>& minute, std::int64_t start) {
  const MinutePrices own = PricesOf(minute);
  if (!fold) {
    data[rd::kOpen] = own.open;
    data[rd::kHigh] = own.high;
    data[rd::kLow] = own.low;
    return;
  }
  const std::vector<Value>& old = fold->Data;
  data[rd::kOpen] = old[rd::kOpen];
  // An earlier minute opens the period; the opening minute's own open wins
  // over the close that stood in for it while it was unknown.
  const std::optional<std::int64_t> first = minutes.OpenMinute;
  if (first && (start < *first || (start == *first && KnownAmount(minute[rd::kOpen])))) {
    data[rd::kOpen] = own.open;
    minutes.OpenMinute = start;
  }
  data[rd::kHigh] = Higher(own.high, old[rd::kHigh]);
  data[rd::kLow] = Lower(own.low, old[rd::kLow]);
}

}  // namespace

SoftCandlePrices SoftCandlePricesSetting() {
  return core::GetEnv("VORKA_SOFT_CANDLE_PRICES") == "closes" ? SoftCandlePrices::kCloses
                                                              : SoftCandlePrices::kConventional;
}

SoftCandleFold::SoftCandleFold(SoftCandlePrices prices, SoftPeriod period)
    : prices_(prices), period_(period) {}

SoftCandleFold::SoftCandleFold(SoftCandlePrices prices, SoftPeriod period, PeriodFold stored)
    : prices_(prices), period_(period), fold_(std::move(stored)) {}

Error SoftCandleFold::Update(const std::vector<Value>& minute) {
  const PeriodFold* fold = fold_ ? &*fold_ : nullptr;
  const std::int64_t start = core::StartMs(minute).value_or(0);
  PeriodFold out;
  if (fold) {
    out.Minutes = fold->Minutes;
  } else {
    out.Minutes.PeriodStart = period_.Start;
    out.Minutes.Minute = out.Minutes.OpenMinute.emplace(start);
  }
  // A late minute keeps the record's close, volumes and further elements.
  const bool late = fold && start < fold->Minutes.Minute;
  out.Data = late ? fold->Data : minute;
  if (prices_ == SoftCandlePrices::kCloses) {
    FoldCloses(out.Data, fold, late, minute[rd::kClose]);
  } else {
    FoldConventional(out.Data, out.Minutes, fold, minute, start);
  }

  if (!late) {
    FoldVolumes(out.Minutes, start, minute[rd::kBaseVolume], minute[rd::kQuoteVolume]);
    // Text, as the candle store reads volumes from text only. With no minute
    // of known volumes the ticker's marker stays.
    FoldedMinutes& m = out.Minutes;
    if (m.EarlierKnown || LatestKnown(m)) {
      const bool latest = LatestKnown(m);
      out.Data[rd::kBaseVolume] = Value(Total(m.EarlierBase, m.Base, latest));
      out.Data[rd::kQuoteVolume] = Value(Total(m.EarlierQuote, m.Quote, latest));
    }
  }

  // Final only once the minute that ends the period is.
  const std::string* flag = core::TextAt(minute, kConfirmation);
  if (start == period_.LastMinute && flag && *flag == "1") out.Minutes.Confirmed = true;
  if (out.Data.size() > kConfirmation) {
    out.Data[kConfirmation] = Value(out.Minutes.Confirmed ? "1" : "0");
  }
  out.Data[rd::kStart] = Value(std::to_string(period_.Start));
  if (Error err = CheckOrder(out.Data); !err.ok()) return err;
  fold_ = std::move(out);
  return Error();
}

}  // namespace modules
