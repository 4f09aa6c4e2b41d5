#include <memory>
#include <string>

#include "core/core.h"
#include "core/plate.h"
#include "modules/candle.h"
#include "modules/max.h"

namespace modules {
namespace {

using platform::Error;

// The coaster a sample goes into, and whether the freshly loaded plate had it.
struct Target {
  std::shared_ptr<core::Plate> plate;  // keeps the coaster alive
  core::Coaster* coaster;              // null when it could not be made
  bool found;
};

// Reloads the instrument's plate into PlateMap and returns its coaster of
// `period`, made now if the plate lacks it. Caller holds the instrument's
// lock of Core::Mu.
boost::asio::awaitable<Target> ReloadCoaster(core::Core& core, std::string inst_id,
                                             std::string period) {
  auto [plate, load_err] = co_await core::LoadPlate(core, inst_id);  // never fails
  core.PlateMap[inst_id] = plate;
  // LoadPlate always supplies a map.
  auto& coasters = *plate->CoasterMap;
  if (auto it = coasters.find("period" + period); it != coasters.end()) {
    co_return Target{plate, &it->second, true};
  }
  auto [made, make_err] = co_await plate->MakeCoaster(core, period);  // error not reported here
  co_return Target{plate, made, false};
}

}  // namespace

boost::asio::awaitable<std::pair<core::PushSlot, Error>> MyCandle::InsertIntoPlate(
    core::Core& core) const {
  auto guard = co_await core.Mu->Lock(Candle.InstID);
  const Target target = co_await ReloadCoaster(core, Candle.InstID, Candle.Period);
  if (target.coaster != nullptr && !target.coaster->InstID.empty()) {
    co_return co_await target.coaster->RPushSample(core, Candle, "candle");
  }
  // The line of five operands ("...period: {period}", "coasterFounded: ",
  // found, " ", "") joined by single spaces and ended by a line feed.
  const std::string line = "coaster创建失败 candle instID: " + Candle.InstID +
                           "; period: " + Candle.Period +
                           " coasterFounded:  " + (target.found ? "true" : "false") + "   \n";
  co_return std::pair(core::PushSlot(), Error(line));
}

boost::asio::awaitable<std::pair<core::PushSlot, Error>> MyMaX::InsertIntoPlate(
    core::Core& core) const {
  const core::MaX mx = MaX;
  auto guard = co_await core.Mu->Lock(mx.InstID);
  const Target target = co_await ReloadCoaster(core, mx.InstID, mx.Period);
  core::Coaster* coaster = target.coaster;
  // Still missing: the push goes to an empty coaster that is thrown away, so
  // the plate does not change and no error is reported.
  core::Coaster discarded;
  if (coaster == nullptr) coaster = &discarded;
  co_return co_await coaster->RPushSample(core, mx, "ma" + std::to_string(mx.Count));
}

}  // namespace modules
