#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "records/candle.h"

namespace core {

// A bounded list of candles: at most Count items, ascending start time after
// every sort. List is null in JSON until first filled.
struct CandleList {
  std::int64_t Count = 0;
  std::int64_t LastUpdateTime = 0;  // ms since the epoch of the last push
  std::string UpdateNickName;       // random tag of the last push
  std::optional<std::vector<std::shared_ptr<Candle>>> List;

  static constexpr auto kJsonFields =
      platform::json::Fields(platform::json::Field("count", &CandleList::Count),
                             platform::json::Field("lastUpdateTime", &CandleList::LastUpdateTime),
                             platform::json::Field("updateNickName", &CandleList::UpdateNickName),
                             platform::json::Field("list", &CandleList::List));

  // Orders the first `length` items in place by start time (ToInt64 of
  // Data[0], 0 without one): "asc" ascending, any other kind descending.
  // Under "asc" equal keys are exchanged. Never fails.
  platform::Error RecursiveBubbleS(std::int64_t length, std::string_view kind);

  // Sorts ascending, then puts `sample` in place of every item with its start
  // time; failing that appends it, evicting the oldest item once Count are held
  // and returning a copy of it. Errors: no Data[0] or an empty list with Count
  // <= 0 (nothing pushed), or an appended sample that cannot be encoded.
  std::pair<std::shared_ptr<Candle>, platform::Error> RPush(std::shared_ptr<Candle> sample);
};

// Logs as {Count LastUpdateTime UpdateNickName [&{candle} ...]}.
void AppendLogValue(std::string& out, const CandleList& list);

}  // namespace core
