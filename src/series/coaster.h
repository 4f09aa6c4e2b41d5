#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "records/candle_list.h"
#include "records/max_list.h"

namespace core {

// A series sample on its way into a coaster: a candle or a moving average,
// which must outlive the push.
using SampleRef = std::variant<const Candle*, const MaX*>;

// What a push into a coaster list evicted: the oldest candle or moving
// average of the list, or nothing (both null).
struct Evicted {
  std::shared_ptr<Candle> candle;
  std::shared_ptr<MaX> max;
  bool empty() const { return !candle && !max; }
};

// The outcome of a push into a coaster list: present whenever a push was made,
// then holding what it evicted.
using PushSlot = std::optional<Evicted>;

// The series of one instrument and period: recent candles and recent 7- and
// 30-period moving averages, each a bounded list in ascending time order.
struct Coaster {
  std::string InstID;
  std::string Period;
  std::int64_t Count = 0;
  double Scale = 0;
  std::int64_t LastUpdateTime = 0;  // ms since the epoch of the last successful push
  std::string UpdateNickName;       // random tag of the last successful candle push
  core::CandleList CandleList;
  MaXList Ma7List;
  MaXList Ma30List;

  static constexpr auto kJsonFields =
      platform::json::Fields(platform::json::Field("instID", &Coaster::InstID),
                             platform::json::Field("period", &Coaster::Period),
                             platform::json::Field("count", &Coaster::Count),
                             platform::json::Field("scale", &Coaster::Scale),
                             platform::json::Field("lastUpdateTime", &Coaster::LastUpdateTime),
                             platform::json::Field("updateNickName", &Coaster::UpdateNickName),
                             platform::json::Field("candleList", &Coaster::CandleList),
                             platform::json::Field("ma7List", &Coaster::Ma7List),
                             platform::json::Field("ma30List", &Coaster::Ma30List));

  // Pushes a copy of `sample` into the list named by `kind` ("candle", "ma7"
  // or "ma30") and stamps coaster and list after a push without error. Any
  // other kind, or a candle without six text amounts (then with an error),
  // pushes nothing and gives an absent slot. Caller holds the instrument's
  // lock of Series::lock.
  boost::asio::awaitable<std::pair<PushSlot, platform::Error>> RPushSample(SampleRef sample,
                                                                           std::string_view kind);
};

}  // namespace core
