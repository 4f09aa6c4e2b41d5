#include "core/plate.h"

#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config.h"
#include "core/core.h"
#include "core/range_read.h"
#include "core/store_key.h"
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
  using namespace boost::asio::experimental::awaitable_operators;
  const platform::time::ZonedTime from = platform::time::Now();
  const std::string set_name = store_key::CandleSet(period, InstID);

  // The candle series and its 7- and 30-period samples, read side by side on
  // the pipelined connection.
  const std::string ma7_set = store_key::MovingAverageSet(7, period, InstID);
  const std::string ma30_set = store_key::MovingAverageSet(30, period, InstID);
  auto [candle_read, ma7_read, ma30_read] =
      co_await (GetRangeCandleSortedSet(core, set_name, Count, from) &&
                GetRangeMaXSortedSet(core, ma7_set, Count, from) &&
                GetRangeMaXSortedSet(core, ma30_set, Count, from));
  for (const Error* err : {&candle_read.second, &ma7_read.second, &ma30_read.second}) {
    if (!err->ok()) co_return std::pair<Coaster*, Error>(nullptr, *err);
  }
  CandleList& candles = *candle_read.first;
  MaXList& ma7 = *ma7_read.first;
  MaXList& ma30 = *ma30_read.first;
  SortAscending(candles);
  SortAscending(ma7);
  SortAscending(ma30);

  Coaster coaster;
  coaster.InstID = InstID;
  coaster.Period = period;
  coaster.Count = Count;
  coaster.Scale = Scale;
  coaster.CandleList = std::move(candles);
  coaster.Ma7List = std::move(ma7);
  coaster.Ma30List = std::move(ma30);
  if (!CoasterMap) CoasterMap.emplace();
  Coaster& stored = (*CoasterMap)["period" + period] = std::move(coaster);
  co_return std::pair(&stored, Error());
}

boost::asio::awaitable<std::pair<std::shared_ptr<Plate>, Error>> LoadPlate(Core& core,
                                                                           std::string inst_id) {
  const std::string key = store_key::Plate(inst_id);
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
  // Every period's coaster is made at once; a period whose coaster cannot be
  // made simply has none.
  using Make = decltype(boost::asio::co_spawn(
      core.Executor, plate->MakeCoaster(core, std::string()), boost::asio::deferred));
  std::vector<Make> makes;
  for (std::string& period : CandleDimentions(core)) {
    makes.push_back(boost::asio::co_spawn(
        core.Executor, plate->MakeCoaster(core, std::move(period)), boost::asio::deferred));
  }
  if (!makes.empty()) {
    auto [order, failures, results] =
        co_await boost::asio::experimental::make_parallel_group(std::move(makes))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  co_return std::pair(plate, Error());
}

}  // namespace core
