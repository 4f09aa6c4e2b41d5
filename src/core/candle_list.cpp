#include "core/candle_list.h"

#include "core/util.h"
#include "platform/log/log.h"

namespace core {

platform::Error CandleList::RecursiveBubbleS(std::int64_t length, std::string_view kind) {
  if (!List) return platform::Error();
  // An item without Data[0] (written by another program) sorts as time 0
  // rather than stopping the service.
  BubbleSortByKey(*List, length, kind == "asc", [](const std::shared_ptr<Candle>& c) {
    if (!c || !c->Data || c->Data->empty()) return std::int64_t{0};
    return ToInt64(c->Data->front());
  });
  return platform::Error();
}

void AppendLogValue(std::string& out, const CandleList& list) {
  platform::log::RecordWriter(out)
      .Field(list.Count)
      .Field(list.LastUpdateTime)
      .Field(list.UpdateNickName)
      .Field(list.List);
}

}  // namespace core
