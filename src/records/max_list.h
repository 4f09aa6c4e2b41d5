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
#include "records/max.h"

namespace core {

// A bounded list of moving-average samples, shaped like CandleList.
struct MaXList {
  std::int64_t Count = 0;
  std::int64_t LastUpdateTime = 0;
  std::string UpdateNickName;
  std::optional<std::vector<std::shared_ptr<MaX>>> List;

  static constexpr auto kJsonFields =
      platform::json::Fields(platform::json::Field("count", &MaXList::Count),
                             platform::json::Field("lastUpdateTime", &MaXList::LastUpdateTime),
                             platform::json::Field("updateNickName", &MaXList::UpdateNickName),
                             platform::json::Field("list", &MaXList::List));

  // Orders the first `length` items in place by Data[0] as a number (0 when
  // not one, or missing): "asc" ascending, any other kind descending. Under
  // "asc" equal keys are exchanged. Never fails.
  platform::Error RecursiveBubbleS(std::int64_t length, std::string_view kind);

  // Puts a JSON round-trip copy of `sample` in place of every item whose Data[0]
  // is the same kind and value; failing that appends it, evicting the first
  // item (returned as a copy) once max(Count, 2) are held. Not sorted, no log.
  // Error only for a sample without Data[0], which is not pushed.
  std::pair<std::shared_ptr<MaX>, platform::Error> RPush(std::shared_ptr<MaX> sample);
};

// Logs as {Count LastUpdateTime UpdateNickName [&{sample} ...]}.
void AppendLogValue(std::string& out, const MaXList& list);

}  // namespace core
