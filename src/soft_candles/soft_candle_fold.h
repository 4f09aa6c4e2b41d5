#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

namespace modules {

// How a soft candle's prices follow its minutes.
enum class SoftCandlePrices {
  // As exchanges and charting tools aggregate candles: the open of the
  // period's first minute, the highest minute high, the lowest minute low and
  // the close of its latest minute.
  kConventional,
  // Every price from the minutes' closes: the period opens at the first close
  // that arrives, its high and low are those of the closes.
  kCloses,
};

// VORKA_SOFT_CANDLE_PRICES, read at each call: exactly "closes" gives kCloses,
// anything else (unset included) kConventional.
SoftCandlePrices SoftCandlePricesSetting();

// One segment period: its start and the start of its last minute, whose
// confirmation confirms the soft candle.
struct SoftPeriod {
  std::int64_t Start = 0;
  std::int64_t LastMinute = 0;
};

// What a period's fold keeps beside its record (store_key::RunningVolume), so
// that the record keeps the candle layout every reader of soft candles
// expects. Upstream re-sends the current minute with growing volumes, so the
// latest minute counts with its latest update only, and the minutes before it
// are summed. A minute made from tickers says "-1": its volumes are unknown
// and left out of the sums. Volumes are decimal texts, summed exactly; a
// record written before they were holds numbers, which are read as their
// shortest decimal texts.
struct FoldedMinutes {
  std::int64_t PeriodStart = 0;
  std::int64_t Minute = 0;  // start of the latest minute folded, whose close closes the period
  // Start of the earliest minute folded, whose open opens the period; none in
  // a record written before it was kept, whose open then stays.
  std::optional<std::int64_t> OpenMinute;
  bool EarlierKnown = false;                // some minute before the latest had known volumes
  platform::json::Value EarlierBase = "0";  // sums of those minutes' volumes
  platform::json::Value EarlierQuote = "0";
  platform::json::Value Base = "-1";  // the latest minute's own, as last received
  platform::json::Value Quote = "-1";
  bool Confirmed = false;  // the period's last minute came confirmed

  static constexpr auto kJsonFields =
      platform::json::Fields(platform::json::Field("periodStart", &FoldedMinutes::PeriodStart),
                             platform::json::Field("minute", &FoldedMinutes::Minute),
                             platform::json::Field("openMinute", &FoldedMinutes::OpenMinute),
                             platform::json::Field("earlierKnown", &FoldedMinutes::EarlierKnown),
                             platform::json::Field("earlierBase", &FoldedMinutes::EarlierBase),
                             platform::json::Field("earlierQuote", &FoldedMinutes::EarlierQuote),
                             platform::json::Field("base", &FoldedMinutes::Base),
                             platform::json::Field("quote", &FoldedMinutes::Quote),
                             platform::json::Field("confirmed", &FoldedMinutes::Confirmed));
};

// One period's soft candle as its minutes built it: Data is the running record
// (start, open, high, low, close, the two volume sums, then the further
// elements of its latest minute, Data[8] the period's confirmation "1" or "0").
struct PeriodFold {
  std::vector<platform::json::Value> Data;
  FoldedMinutes Minutes;
};

// One segment period's soft candle as its minutes come in: a value with one
// update path, whatever minute comes first or late, and no store.
class SoftCandleFold {
 public:
  // A period nothing was folded into yet: its first update opens it.
  SoftCandleFold(SoftCandlePrices prices, SoftPeriod period);
  // A period continued from its stored record and what was folded into it.
  SoftCandleFold(SoftCandlePrices prices, SoftPeriod period, PeriodFold stored);

  // Folds one update of a minute of the period (its Data: seven elements at
  // least, [0] its start). A price the minute does not know ("-1", or no
  // number) counts with its close; volumes as FoldedMinutes says. An update of
  // a minute before the latest may move the open and widen the range, but the
  // close, the volumes and the further elements stay those of the latest
  // minute. The result always holds low <= open, close <= high, which is
  // checked: an update that breaks it (a close, or a stored price, that is no
  // number) is refused with an error naming the four prices, and the fold
  // stays as it was.
  platform::Error Update(const std::vector<platform::json::Value>& minute);

  // The soft candle so far; none before the first update.
  const std::optional<PeriodFold>& Built() const { return fold_; }

 private:
  SoftCandlePrices prices_;
  SoftPeriod period_;
  std::optional<PeriodFold> fold_;
};

}  // namespace modules
