#include "records/max_list.h"

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/record_data.h"
#include "records/sample_list.h"

namespace core {

using platform::Error;

platform::Error MaXList::RecursiveBubbleS(std::int64_t length, std::string_view kind) {
  if (!List) return platform::Error();
  // A time of text or another kind, or none, sorts as 0.
  BubbleSortByKey(*List, length, kind == "asc", [](const std::shared_ptr<MaX>& m) {
    return m ? NumericStart(Elements(m->Data)).value_or(0.0) : 0.0;
  });
  return platform::Error();
}

std::pair<std::shared_ptr<MaX>, Error> MaXList::RPush(std::shared_ptr<MaX> sample) {
  if (!sample) return {nullptr, Error("maXList RPush: no sample")};
  // The round trip gives Data the form of samples read from the store (every
  // number a float), so keys compare like with like. Decoded into a copy: the
  // caller's sample may be shared.
  auto pushed = std::make_shared<MaX>(*sample);
  (void)platform::json::Decode(platform::json::Encode(*sample), *pushed);
  // Without Data[0] the sample has no place in a time-ordered list.
  const platform::json::Value* start = At(Elements(pushed->Data), record_data::kStart);
  if (!start) return {nullptr, Error("maXList RPush: the sample has no time (Data[0])")};
  const platform::json::Value& key = *start;
  std::vector<std::shared_ptr<MaX>>& items = List ? *List : List.emplace();
  bool replaced = false;
  for (std::shared_ptr<MaX>& item : items) {
    // Value equality: same kind and value, so the number 5 never equals "5".
    const platform::json::Value* item_start =
        item ? At(Elements(item->Data), record_data::kStart) : nullptr;
    if (item_start && *item_start == key) {
      item = pushed;
      replaced = true;
    }
  }
  if (replaced) return {nullptr, Error()};

  const auto n = static_cast<std::int64_t>(items.size());
  std::shared_ptr<MaX> evicted;
  if (n >= Count && n > 1) {
    if (items.front()) evicted = std::make_shared<MaX>(*items.front());
    items.erase(items.begin());
  }
  items.push_back(std::move(pushed));
  return {std::move(evicted), Error()};
}

void AppendLogValue(std::string& out, const MaXList& list) {
  platform::log::RecordWriter(out)
      .Field(list.Count)
      .Field(list.LastUpdateTime)
      .Field(list.UpdateNickName)
      .Field(list.List);
}

}  // namespace core
