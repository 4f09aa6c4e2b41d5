#include "core/max_list.h"

#include "platform/log/log.h"

namespace core {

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

void AppendLogValue(std::string& out, const MaXList& list) {
  platform::log::RecordWriter(out)
      .Field(list.Count)
      .Field(list.LastUpdateTime)
      .Field(list.UpdateNickName)
      .Field(list.List);
}

}  // namespace core
