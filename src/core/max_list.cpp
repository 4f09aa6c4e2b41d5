#include "core/max_list.h"

#include "platform/json/json.h"
#include "platform/log/log.h"

namespace core {

using platform::Error;

platform::Error MaXList::RecursiveBubbleS(std::int64_t length, std::string_view kind) {
  if (!List) return platform::Error();
  BubbleSortByKey(*List, length, kind == "asc", [](const std::shared_ptr<MaX>& m) {
    if (!m || !m->Data || m->Data->empty()) return 0.0;
    const platform::json::Value& first = m->Data->front();
    if (const double* d = first.if_float64()) return *d;
    // A sample computed in process holds its time as an integer; read as 0 it
    // would sort before every stored sample and be trimmed first.
    if (const std::int64_t* i = first.if_int64()) return static_cast<double>(*i);
    if (const int* i = first.if_int()) return static_cast<double>(*i);
    return 0.0;  // text and other kinds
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
  if (!pushed->Data || pushed->Data->empty()) {
    return {nullptr, Error("maXList RPush: the sample has no time (Data[0])")};
  }
  const platform::json::Value& key = pushed->Data->front();
  std::vector<std::shared_ptr<MaX>>& items = List ? *List : List.emplace();
  bool replaced = false;
  for (std::shared_ptr<MaX>& item : items) {
    // Value equality: same kind and value, so the number 5 never equals "5".
    if (item && item->Data && !item->Data->empty() && item->Data->front() == key) {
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
