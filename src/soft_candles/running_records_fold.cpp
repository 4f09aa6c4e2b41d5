#include "soft_candles/running_records_fold.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/record_data.h"

namespace modules {
namespace {

namespace json = platform::json;
namespace log = platform::log;
namespace rd = core::record_data;
using json::Value;

// Start, open, high, low, close, base and quote volume: what a running record
// and the one-minute candles folded into it must hold.
constexpr std::size_t kRecordLength = rd::kCandleLength;

// The stored running record, or nothing when there is none to continue: no
// value, text that is not a JSON array (logged at the most severe level), or an
// array too short or without a text start, which cannot be folded into.
std::optional<std::vector<Value>> ParseRunningRecord(const std::string& text,
                                                     const std::string& func_name) {
  if (text.empty()) return std::nullopt;
  std::vector<Value> record;
  if (platform::Error decode_err = json::Decode(text, record); !decode_err.ok()) {
    log::Panic(func_name, " str2:", text, " err:", decode_err);
    return std::nullopt;
  }
  if (record.size() < kRecordLength || !core::StartText(record)) {
    log::Warn(func_name, " running record replaced, unusable: ", text);
    return std::nullopt;
  }
  return record;
}

// What was folded so far into the period starting at `period_start`; for
// stored ones of another period, or that cannot be read, the record alone
// goes on: its earlier volumes are lost and its open stays.
FoldedMinutes ParseFoldedMinutes(const std::string& text, std::int64_t period_start) {
  FoldedMinutes minutes;
  if (text.empty() || !json::Decode(text, minutes).ok() || minutes.PeriodStart != period_start) {
    minutes = FoldedMinutes();
    minutes.PeriodStart = period_start;
  }
  return minutes;
}

// The previous period's record when it is that of the period starting at
// `tsi`; nothing otherwise, expired or unreadable included.
std::optional<std::vector<Value>> ParsePreviousRecord(const std::string& text,
                                                      const std::string& tsi) {
  std::vector<Value> record;
  if (text.empty() || !json::Decode(text, record).ok() || record.size() < kRecordLength) {
    return std::nullopt;
  }
  const std::string* start = core::StartText(record);
  if (start == nullptr || *start != tsi) return std::nullopt;
  return record;
}

// A fold as it is stored.
core::RunningRecordTexts Texts(const PeriodFold& fold) {
  return {json::Encode(fold.Data), json::Encode(fold.Minutes)};
}

}  // namespace

RunningFold FoldIntoRunningRecords(SoftCandlePrices prices, const SoftPeriod& period,
                                   std::int64_t period_minutes, const std::vector<Value>& minute,
                                   const core::RunningRecords& stored,
                                   const std::string& record_key, const std::string& func_name) {
  const std::int64_t ts = period.Start;
  const std::string tsi = std::to_string(ts);
  const std::int64_t minute_start = *core::StartMs(minute);
  std::optional<std::vector<Value>> current = ParseRunningRecord(stored.Current.Record, func_name);
  // The minute folded into `fold`, or nothing when the result is no candle.
  const auto fold_into = [&](SoftCandleFold fold) -> std::optional<PeriodFold> {
    if (platform::Error err = fold.Update(minute); !err.ok()) {
      log::Warn(func_name, " minute ", minute_start, " left out of ", record_key, ": ", err);
      return std::nullopt;
    }
    return fold.Built();
  };
  const auto continued = [&](std::vector<Value> record, const std::string& volume) {
    return SoftCandleFold(prices, period,
                          PeriodFold{std::move(record), ParseFoldedMinutes(volume, ts)});
  };
  RunningFold out;
  // A finished period's record is kept for its late minutes for one period of
  // the segment, as long as the period after it runs.
  const auto keep_previous = [&](core::RunningRecordTexts texts) {
    out.Write.Previous = std::move(texts);
    out.Write.PreviousExpiry = std::chrono::minutes(period_minutes);
  };

  // A stored record has a text start (ParseRunningRecord).
  if (current && *core::StartMs(*current) > ts) {
    // Upstream goes on re-sending the last minute of a period while the next
    // one forms: the finished period's own record takes those updates.
    std::optional<std::vector<Value>> finished = ParsePreviousRecord(stored.Previous.Record, tsi);
    if (!finished) {
      log::Warn(func_name, " minute ", minute_start, " is older than the period ",
                *core::StartText(*current), " of ", record_key, ": left as it is");
      return out;
    }
    std::optional<PeriodFold> folded =
        fold_into(continued(std::move(*finished), stored.Previous.Volume));
    if (!folded) return out;
    keep_previous(Texts(*folded));
    out.Data = std::move(folded->Data);
    return out;
  }

  const bool same_period = current && *core::StartText(*current) == tsi;
  std::optional<PeriodFold> folded =
      same_period ? fold_into(continued(std::move(*current), stored.Current.Volume))
                  : fold_into(SoftCandleFold(prices, period));
  if (!folded) return out;
  // The period the record held is over: set aside for its late minutes.
  if (current && !same_period) keep_previous(stored.Current);
  out.Write.Current = Texts(*folded);
  out.Data = std::move(folded->Data);
  return out;
}

}  // namespace modules
