#include "records/candle_list.h"

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/encodable.h"
#include "records/record_data.h"
#include "records/sample_list.h"

namespace core {

namespace log = platform::log;
using platform::Error;

platform::Error CandleList::RecursiveBubbleS(std::int64_t length, std::string_view kind) {
  if (!List) return platform::Error();
  // An item without Data[0] (written by another program) sorts as time 0
  // rather than stopping the service.
  BubbleSortByKey(*List, length, kind == "asc", [](const std::shared_ptr<Candle>& c) {
    return c ? StartMs(Elements(c->Data)).value_or(0) : 0;
  });
  return platform::Error();
}

std::pair<std::shared_ptr<Candle>, Error> CandleList::RPush(std::shared_ptr<Candle> sample) {
  const std::optional<std::int64_t> start = sample ? StartMs(Elements(sample->Data)) : std::nullopt;
  if (!start) return {nullptr, Error("candleList RPush: the candle has no start time (Data[0])")};
  const std::int64_t tsi = *start;
  std::vector<std::shared_ptr<Candle>>& items = List ? *List : List.emplace();
  RecursiveBubbleS(static_cast<std::int64_t>(items.size()), "asc");

  // JSON cannot carry NaN or infinity; the writer would put null in their place.
  Error encode_err = CheckEncodable(*sample);
  // Its JSON text is for the debug lines alone: not made when they are not written.
  const bool debug = log::Enabled(log::Level::Debug);
  const std::string json = debug ? platform::json::Encode(*sample) : std::string();
  bool replaced = false;
  for (std::shared_ptr<Candle>& item : items) {
    // An item without a start is taken as starting at 0.
    const DataSpan data = item ? Elements(item->Data) : DataSpan();
    if (StartMs(data).value_or(0) != tsi) continue;
    std::string old;
    const platform::json::Value* old_start = At(data, record_data::kStart);
    if (debug && old_start) AppendDataLogValue(old, *old_start);
    item = sample;
    replaced = true;
    if (!encode_err.ok()) log::Warn("err of convert cdl item:", encode_err);
    log::Debug("candleList RPush replace: ", json, "v.Data[0]: ", old, "tsi:", tsi);
  }
  if (replaced) return {nullptr, Error()};

  // Only a stored plate written elsewhere has such a list: it has room for
  // nothing and nothing to evict, so the sample is refused.
  if (items.empty() && Count <= 0) {
    return {nullptr, Error("candleList RPush: the list holds no items and its count is " +
                           std::to_string(Count))};
  }
  if (Count > static_cast<std::int64_t>(items.size())) {
    items.push_back(std::move(sample));
    log::Debug("candleList RPush insert: ", json, "len(cdl.List): ", items.size(),
               "cdl.Count:", Count);
    return {nullptr, encode_err};
  }
  auto evicted = items.front() ? std::make_shared<Candle>(*items.front()) : nullptr;
  items.erase(items.begin());
  items.push_back(std::move(sample));
  log::Debug("candleList RPush popup: ", json, "len(cdl.List): ", items.size(),
             "cdl.Count:", Count);
  return {std::move(evicted), encode_err};
}

void AppendLogValue(std::string& out, const CandleList& list) {
  platform::log::RecordWriter(out)
      .Field(list.Count)
      .Field(list.LastUpdateTime)
      .Field(list.UpdateNickName)
      .Field(list.List);
}

}  // namespace core
