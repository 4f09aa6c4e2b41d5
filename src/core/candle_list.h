#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/candle.h"
#include "platform/error.h"
#include "platform/json/fields.h"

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
};

// Logs as {Count LastUpdateTime UpdateNickName [&{candle} ...]}.
void AppendLogValue(std::string& out, const CandleList& list);

}  // namespace core
