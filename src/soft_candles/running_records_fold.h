#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "soft_candles/soft_candle_fold.h"
#include "store/running_records.h"

namespace modules {

// What folding one minute into a segment's running records gives: the soft
// candle's record (empty: no soft candle), and the writes that keep it.
struct RunningFold {
  std::vector<platform::json::Value> Data;
  core::RunningRecordsWrite Write;
};

// Folds one update of a one-minute candle (`minute`: its Data, seven elements
// at least) into the running records `stored` of the segment period `period`,
// `period_minutes` long. The current record continues when it is the
// period's; one of an earlier period is set aside as the previous one for its
// late minutes (for one period of the segment) and a new record opens. A
// minute of the period before goes to that period's record when it is the
// previous one; an older minute, or one whose fold is refused, gives nothing
// and writes nothing. Warnings name `record_key` and start with `func_name`.
RunningFold FoldIntoRunningRecords(SoftCandlePrices prices, const SoftPeriod& period,
                                   std::int64_t period_minutes,
                                   const std::vector<platform::json::Value>& minute,
                                   const core::RunningRecords& stored,
                                   const std::string& record_key, const std::string& func_name);

}  // namespace modules
