#include "core/plate.h"

#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/core.h"
#include "core/range_read.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace core {
namespace {

using platform::Error;

constexpr std::int64_t kBuiltCount = 24;
constexpr double kBuiltScale = 0.005;

// The text periods of "candleDimentions", read afresh on every call. A non-text
// element names no period: it is skipped and the others still count.
std::vector<std::string> CandleDimentions(const Core& core) {
  std::vector<std::string> periods;
  if (!core.Cfg) return periods;
  const boost::json::value* list = ConfigMember(core.Cfg->Config, "candleDimentions");
  if (list == nullptr || !list->is_array()) return periods;
  for (const boost::json::value& element : list->get_array()) {
    if (const boost::json::string* text = element.if_string()) {
      periods.emplace_back(text->data(), text->size());
    }
  }
  return periods;
}

// A list as a range read returns it (newest first), oldest first.
template <class List>
void SortAscending(List& list) {
  list.RecursiveBubbleS(static_cast<std::int64_t>(list.List ? list.List->size() : 0), "asc");
}

}  // namespace

boost::asio::awaitable<std::pair<Coaster*, Error>> Plate::MakeCoaster(Core& core,
                                                                      std::string period) {
  const platform::time::ZonedTime from = platform::time::Now();
  const std::string set_name = "candle" + period + "|" + InstID + "|sortedSet";

  auto [candles, candle_err] = co_await GetRangeCandleSortedSet(core, set_name, Count, from);
  if (!candle_err.ok()) co_return std::pair<Coaster*, Error>(nullptr, candle_err);
  SortAscending(*candles);
  // The 7- and 30-period samples of the same candle series.
  std::shared_ptr<MaXList> averages[2];
  const std::string_view prefixes[2] = {"ma7|", "ma30|"};
  for (int i = 0; i < 2; ++i) {
    auto [list, err] =
        co_await GetRangeMaXSortedSet(core, std::string(prefixes[i]) + set_name, Count, from);
    if (!err.ok()) co_return std::pair<Coaster*, Error>(nullptr, err);
    SortAscending(*list);
    averages[i] = std::move(list);
  }

  Coaster coaster;
  coaster.InstID = InstID;
  coaster.Period = period;
  coaster.Count = Count;
  coaster.Scale = Scale;
  coaster.CandleList = std::move(*candles);
  coaster.Ma7List = std::move(*averages[0]);
  coaster.Ma30List = std::move(*averages[1]);
  if (!CoasterMap) CoasterMap.emplace();
  Coaster& stored = (*CoasterMap)["period" + period] = std::move(coaster);
  co_return std::pair(&stored, Error());
}

boost::asio::awaitable<std::pair<std::shared_ptr<Plate>, Error>> LoadPlate(Core& core,
                                                                           std::string inst_id) {
  const std::string key = inst_id + "|plate";
  auto plate = std::make_shared<Plate>();
  auto [exists, exists_err] = co_await core.RedisLocalCli->Exists(key);
  if (exists_err.ok() && exists > 0) {
    // Nothing here writes stored plates; one that fails to read or decode keeps
    // what the decoder filled in.
    auto [text, get_err] = co_await core.RedisLocalCli->Get(key);
    if (get_err.ok()) (void)platform::json::Decode(text, *plate);
    // A stored plate without a map still has to take coasters made on demand.
    if (!plate->CoasterMap) plate->CoasterMap.emplace();
    co_return std::pair(plate, Error());
  }

  plate->InstID = inst_id;
  plate->Count = kBuiltCount;
  plate->Scale = kBuiltScale;
  plate->CoasterMap.emplace();
  for (std::string& period : CandleDimentions(core)) {
    // A period whose coaster cannot be made simply has none.
    (void)co_await plate->MakeCoaster(core, std::move(period));
  }
  co_return std::pair(plate, Error());
}

}  // namespace core
