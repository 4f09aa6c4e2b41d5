#include "series/plate.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/time/time.h"
#include "records/store_key.h"
#include "series/series.h"
#include "settings/config.h"
#include "store/candle_store.h"

namespace core {
namespace {

using platform::Error;

constexpr std::int64_t kBuiltCount = 24;
constexpr double kBuiltScale = 0.005;

// The text periods of "candleDimentions", read afresh on every call. A non-text
// element names no period: it is skipped and the others still count.
std::vector<std::string> CandleDimentions(const MyConfig& config) {
  std::vector<std::string> periods;
  const boost::json::value* list = ConfigMember(config.Config, "candleDimentions");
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

// The coasters of `periods`, read for `plate` side by side and stored in it:
// every window of every period in the candle store's three round trips. A
// period whose reads fail has no coaster; its error is that of the first
// failed read (candles, 7, then 30 periods).
boost::asio::awaitable<std::vector<Error>> ReadCoasters(CandleStore& store, Plate& plate,
                                                        const std::vector<std::string>& periods) {
  const platform::time::ZonedTime from = platform::time::Now();
  constexpr std::size_t kSets = 3;  // candles, 7- and 30-period samples
  std::vector<Window> windows;
  windows.reserve(kSets * periods.size());
  for (const std::string& period : periods) {
    windows.push_back(
        {Window::Kind::kCandles, store_key::CandleSet(period, plate.InstID), plate.Count, from});
    windows.push_back({Window::Kind::kMovingAverages,
                       store_key::MovingAverageSet(7, period, plate.InstID), plate.Count, from});
    windows.push_back({Window::Kind::kMovingAverages,
                       store_key::MovingAverageSet(30, period, plate.InstID), plate.Count, from});
  }
  std::vector<WindowRead> reads = co_await store.ReadWindows(std::move(windows));

  std::vector<Error> errors(periods.size());
  for (std::size_t i = 0; i < periods.size(); ++i) {
    const std::span<WindowRead> mine = std::span(reads).subspan(kSets * i, kSets);
    auto failed = std::find_if(mine.begin(), mine.end(),
                               [](const WindowRead& read) { return !read.err.ok(); });
    if (failed != mine.end()) {
      errors[i] = failed->err;
      continue;
    }
    Coaster coaster;
    coaster.InstID = plate.InstID;
    coaster.Period = periods[i];
    coaster.Count = plate.Count;
    coaster.Scale = plate.Scale;
    coaster.CandleList = std::move(mine[0].candles);
    coaster.Ma7List = std::move(mine[1].maxes);
    coaster.Ma30List = std::move(mine[2].maxes);
    SortAscending(coaster.CandleList);
    SortAscending(coaster.Ma7List);
    SortAscending(coaster.Ma30List);
    if (!plate.CoasterMap) plate.CoasterMap.emplace();
    (*plate.CoasterMap)["period" + periods[i]] = std::move(coaster);
  }
  co_return errors;
}

}  // namespace

boost::asio::awaitable<std::pair<Coaster*, Error>> Plate::MakeCoaster(CandleStore& store,
                                                                      std::string period) {
  std::vector<std::string> periods;  // not braced: GCC 12 rejects that inside co_await
  periods.push_back(period);
  const std::vector<Error> errors = co_await ReadCoasters(store, *this, periods);
  if (!errors.front().ok()) co_return std::pair<Coaster*, Error>(nullptr, errors.front());
  co_return std::pair(&CoasterMap->at("period" + period), Error());
}

boost::asio::awaitable<std::pair<std::shared_ptr<Plate>, Error>> LoadPlate(Series& series,
                                                                           std::string inst_id) {
  auto plate = std::make_shared<Plate>();
  if (const std::optional<std::string> stored = co_await series.store.ReadStoredPlate(inst_id)) {
    // One that fails to decode keeps what the decoder filled in.
    (void)platform::json::Decode(*stored, *plate);
    // A stored plate without a map still has to take coasters made on demand.
    if (!plate->CoasterMap) plate->CoasterMap.emplace();
    co_return std::pair(plate, Error());
  }

  plate->InstID = inst_id;
  plate->Count = kBuiltCount;
  plate->Scale = kBuiltScale;
  plate->CoasterMap.emplace();
  co_await ReadCoasters(series.store, *plate, CandleDimentions(series.config));
  co_return std::pair(plate, Error());
}

boost::asio::awaitable<void> InsertIntoPlate(Series& series, const std::string& inst_id,
                                             std::shared_ptr<PlateInsert> insert) {
  // Queued and locked in one go, so the queue holds the lock's order.
  series.inserts[inst_id].push_back(insert);
  auto guard = co_await series.lock->Lock(inst_id);
  if (insert->Done) co_return;  // an earlier holder ran it

  // This insert is the first of those queued (or was taken by a holder that
  // failed); the others wait behind it.
  std::vector<std::shared_ptr<PlateInsert>> batch{insert};
  if (auto it = series.inserts.find(inst_id); it != series.inserts.end()) {
    for (const std::weak_ptr<PlateInsert>& queued : it->second) {
      if (auto alive = queued.lock(); alive && alive != insert) batch.push_back(std::move(alive));
    }
    series.inserts.erase(it);
  }

  auto [loaded, load_err] = co_await LoadPlate(series, inst_id);  // never fails
  // The coasters the loaded plate lacks, made once for every insert that needs one.
  Plate made;
  made.InstID = loaded->InstID;
  made.Count = loaded->Count;
  made.Scale = loaded->Scale;
  made.CoasterMap.emplace();
  std::vector<std::string> missing;
  for (const auto& queued : batch) {
    if (loaded->CoasterMap->contains("period" + queued->Period) ||
        std::find(missing.begin(), missing.end(), queued->Period) != missing.end())
      continue;
    missing.push_back(queued->Period);
  }
  co_await ReadCoasters(series.store, made, missing);

  for (const auto& queued : batch) {
    // Each insert gets the plate it would have loaded itself, and replaces
    // its predecessor's in the series.
    auto plate = std::make_shared<Plate>(*loaded);
    series.plates[inst_id] = plate;
    auto& coasters = *plate->CoasterMap;
    const std::string key = "period" + queued->Period;
    auto it = coasters.find(key);
    queued->Found = it != coasters.end();
    if (!queued->Found) {
      if (auto made_it = made.CoasterMap->find(key); made_it != made.CoasterMap->end()) {
        it = coasters.emplace(key, made_it->second).first;
      }
    }
    Coaster* coaster = it != coasters.end() ? &it->second : nullptr;
    Coaster discarded;
    if (queued->Kind != "candle" && coaster == nullptr) coaster = &discarded;
    if (coaster != nullptr && (queued->Kind != "candle" || !coaster->InstID.empty())) {
      queued->Result = co_await coaster->RPushSample(queued->Item, queued->Kind);
      queued->Pushed = true;
    }
    queued->Done = true;
  }
}

}  // namespace core
