#include "core/plate.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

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

// The coasters of `periods`, read for `plate` side by side and stored in it:
// every prune and range in one round trip, then one MGET for the members of
// all of them. A period whose reads fail has no coaster; its error is that of
// the first failed read (candles, 7, then 30 periods).
boost::asio::awaitable<std::vector<Error>> ReadCoasters(Core& core, Plate& plate,
                                                        const std::vector<std::string>& periods) {
  const platform::time::ZonedTime from = platform::time::Now();
  constexpr std::size_t kCandles = 0;
  constexpr std::size_t kSets = 3;  // candles, 7- and 30-period samples
  struct Reads {
    std::array<std::optional<RangeRead>, kSets> read;
    std::array<Error, kSets> err;
  };
  std::vector<Reads> reads(periods.size());
  platform::redis::Pipeline ranges;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    const std::string set_name = store_key::CandleSet(periods[i], plate.InstID);
    Reads& r = reads[i];
    std::tie(r.read[0], r.err[0]) = StartCandleRange(core, ranges, set_name, plate.Count, from);
    std::tie(r.read[1], r.err[1]) = StartMaXRange(
        core, ranges, store_key::MovingAverageSet(7, periods[i], plate.InstID), plate.Count, from);
    std::tie(r.read[2], r.err[2]) = StartMaXRange(
        core, ranges, store_key::MovingAverageSet(30, periods[i], plate.InstID), plate.Count, from);
  }
  platform::redis::PipelineReplies replies;
  if (!ranges.empty()) replies = co_await core.RedisLocalCli->Execute(std::move(ranges));
  std::vector<std::string> keys;
  for (Reads& r : reads) {
    for (std::size_t j = 0; j < kSets; ++j) {
      if (!r.read[j]) continue;
      RangeRead& read = *r.read[j];
      if (j == kCandles) {
        TakeCandleMembers(read, replies);
      } else {
        TakeMaXMembers(read, replies);
      }
      if (!read.err.ok()) {
        r.err[j] = read.err;
        continue;
      }
      keys.insert(keys.end(), read.members.begin(), read.members.end());
    }
  }
  // Windows without members need no values, and the store refuses MGET without keys.
  std::vector<std::optional<std::string>> values;
  Error values_err;
  if (!keys.empty()) {
    const std::size_t asked = keys.size();
    std::tie(values, values_err) = co_await core.RedisLocalCli->MGet(std::move(keys));
    if (values_err.ok() && values.size() != asked) {
      values_err = Error("redis: MGET gave " + std::to_string(values.size()) + " values for " +
                         std::to_string(asked) + " keys");
    }
  }

  std::vector<Error> errors(periods.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    Reads& r = reads[i];
    CandleList candles;
    MaXList ma7;
    MaXList ma30;
    for (std::size_t j = 0; j < kSets; ++j) {
      if (!r.read[j] || !r.err[j].ok()) continue;
      RangeRead& read = *r.read[j];
      const std::size_t n = read.members.size();
      if (!values_err.ok() && n > 0) {
        if (j == kCandles) {
          WarnCandleValuesLost(read, kCoreCandleRangeTexts, values_err);
        } else {
          WarnMaXValuesLost(read, values_err);
        }
        r.err[j] = values_err;
        continue;
      }
      std::span<std::optional<std::string>> mine;
      if (n > 0) mine = std::span(values).subspan(offset, n);
      offset += n;
      if (j == kCandles) {
        candles.List = WalkCandles(read, mine, kCoreCandleReadName, core.Decoded.get());
        candles.Count = plate.Count;
      } else {
        MaXList& list = j == 1 ? ma7 : ma30;
        list.List = WalkMaXs(read, mine, core.Decoded.get());
        list.Count = plate.Count;
      }
    }
    auto failed = std::find_if(r.err.begin(), r.err.end(), [](const Error& e) { return !e.ok(); });
    if (failed != r.err.end()) {
      errors[i] = *failed;
      continue;
    }
    SortAscending(candles);
    SortAscending(ma7);
    SortAscending(ma30);
    Coaster coaster;
    coaster.InstID = plate.InstID;
    coaster.Period = periods[i];
    coaster.Count = plate.Count;
    coaster.Scale = plate.Scale;
    coaster.CandleList = std::move(candles);
    coaster.Ma7List = std::move(ma7);
    coaster.Ma30List = std::move(ma30);
    if (!plate.CoasterMap) plate.CoasterMap.emplace();
    (*plate.CoasterMap)["period" + periods[i]] = std::move(coaster);
  }
  co_return errors;
}

}  // namespace

boost::asio::awaitable<std::pair<Coaster*, Error>> Plate::MakeCoaster(Core& core,
                                                                      std::string period) {
  std::vector<std::string> periods;  // not braced: GCC 12 rejects that inside co_await
  periods.push_back(period);
  const std::vector<Error> errors = co_await ReadCoasters(core, *this, periods);
  if (!errors.front().ok()) co_return std::pair<Coaster*, Error>(nullptr, errors.front());
  co_return std::pair(&CoasterMap->at("period" + period), Error());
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
  co_await ReadCoasters(core, *plate, CandleDimentions(core));
  co_return std::pair(plate, Error());
}

boost::asio::awaitable<void> InsertIntoPlate(Core& core, const std::string& inst_id,
                                             std::shared_ptr<PlateInsert> insert) {
  // Queued and locked in one go, so the queue holds the lock's order.
  core.PlateInserts[inst_id].push_back(insert);
  auto guard = co_await core.Mu->Lock(inst_id);
  if (insert->Done) co_return;  // an earlier holder ran it

  // This insert is the first of those queued (or was taken by a holder that
  // failed); the others wait behind it.
  std::vector<std::shared_ptr<PlateInsert>> batch{insert};
  if (auto it = core.PlateInserts.find(inst_id); it != core.PlateInserts.end()) {
    for (const std::weak_ptr<PlateInsert>& queued : it->second) {
      if (auto alive = queued.lock(); alive && alive != insert) batch.push_back(std::move(alive));
    }
    core.PlateInserts.erase(it);
  }

  auto [loaded, load_err] = co_await LoadPlate(core, inst_id);  // never fails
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
  co_await ReadCoasters(core, made, missing);

  for (const auto& queued : batch) {
    // Each insert gets the plate it would have loaded itself, and replaces
    // its predecessor's in PlateMap.
    auto plate = std::make_shared<Plate>(*loaded);
    core.PlateMap[inst_id] = plate;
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
      queued->Result = co_await coaster->RPushSample(core, *queued->Item, queued->Kind);
      queued->Pushed = true;
    }
    queued->Done = true;
  }
}

}  // namespace core
