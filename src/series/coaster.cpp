#include "series/coaster.h"

#include <cstddef>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/record_data.h"
#include "records/util.h"

namespace core {
namespace {

namespace log = platform::log;
using platform::Error;
using platform::json::Value;

constexpr int kNickNameLength = 12;

std::string SampleJson(SampleRef sample) {
  return std::visit([](const auto* record) { return platform::json::Encode(*record); }, sample);
}

// The list's copy holds numbers where the upstream array has texts. A candle
// whose amounts are missing or not texts cannot be converted and is refused,
// rather than being stored with made-up zeros.
Error ConvertAmounts(Candle& candle) {
  namespace rd = record_data;
  if (Elements(candle.Data).size() < rd::kCandleLength) {
    return Error("RPushSample: candle " + candle.InstID + " " + candle.Period +
                 " has fewer than seven Data elements");
  }
  std::vector<Value>& data = *candle.Data;
  for (std::size_t i = rd::kOpen; i <= rd::kQuoteVolume; ++i) {
    if (!TextAt(data, i)) {
      return Error("RPushSample: candle " + candle.InstID + " " + candle.Period + " Data[" +
                   std::to_string(i) + "] is not text");
    }
    // Not a number reads as 0, beyond the float range as infinity.
    data[i] = Value(ParseAmount(data, i).first);
  }
  return Error();
}

template <class List>
void Stamp(List& list, std::int64_t now) {
  list.LastUpdateTime = now;
  list.UpdateNickName = GetRandomString(kNickNameLength);
}

}  // namespace

boost::asio::awaitable<std::pair<PushSlot, Error>> Coaster::RPushSample(SampleRef sample,
                                                                        std::string_view kind) {
  const std::string json = SampleJson(sample);
  log::Debug("RPushSample spjs: ", json);

  if (kind == "candle") {
    auto cd = std::make_shared<Candle>();
    (void)platform::json::Decode(json, *cd);  // our own encoding of a record
    if (Error err = ConvertAmounts(*cd); !err.ok()) co_return std::pair(PushSlot(), err);
    auto [evicted, err] = CandleList.RPush(std::move(cd));
    if (err.ok()) {
      const std::int64_t now = platform::time::Now().UnixMillis();
      LastUpdateTime = now;
      UpdateNickName = GetRandomString(kNickNameLength);
      Stamp(CandleList, now);
    }
    co_return std::pair(PushSlot(Evicted{.candle = std::move(evicted), .max = nullptr}), err);
  }

  MaXList* list = kind == "ma7" ? &Ma7List : kind == "ma30" ? &Ma30List : nullptr;
  if (list == nullptr) co_return std::pair(PushSlot(), Error());
  auto mx = std::make_shared<MaX>();
  (void)platform::json::Decode(json, *mx);
  auto [evicted, err] = list->RPush(std::move(mx));
  if (err.ok()) {
    const std::int64_t now = platform::time::Now().UnixMillis();
    LastUpdateTime = now;  // the coaster's nickname marks candle pushes only
    Stamp(*list, now);
  }
  co_return std::pair(PushSlot(Evicted{.candle = nullptr, .max = std::move(evicted)}), err);
}

}  // namespace core
