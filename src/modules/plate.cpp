/*
 * Builds an insert request for a candle or a moving average, awaits the core's plate insertion
 * under the instrument's ID, and returns what that left in the request. Item refers to the record
 * by address, so the record has to outlive the await.
 */
#include <memory>
#include <string>

#include "core/core.h"
#include "core/plate.h"
#include "modules/candle.h"
#include "modules/max.h"

namespace modules {

using platform::Error;

boost::asio::awaitable<std::pair<core::PushSlot, Error>> MyCandle::InsertIntoPlate(
    core::Core& core) const {
  auto insert = std::make_shared<core::PlateInsert>();
  // Points into this object, so the caller must keep it alive until the coroutine finishes.
  insert->Item = &Candle;
  insert->Period = Candle.Period;
  insert->Kind = "candle";
  co_await core::InsertIntoPlate(core, Candle.InstID, insert);
  if (insert->Pushed) co_return std::move(insert->Result);
  // The line of five operands ("...period: {period}", "coasterFounded: ",
  // found, " ", "") joined by single spaces and ended by a line feed.
  const std::string line = "coaster创建失败 candle instID: " + Candle.InstID +
                           "; period: " + Candle.Period +
                           " coasterFounded:  " + (insert->Found ? "true" : "false") + "   \n";
  co_return std::pair(core::PushSlot(), Error(line));
}

boost::asio::awaitable<std::pair<core::PushSlot, Error>> MyMaX::InsertIntoPlate(
    core::Core& core) const {
  // This copy lives in the coroutine frame, so the address stored in Item stays valid across the
  // await.
  const core::MaX mx = MaX;
  auto insert = std::make_shared<core::PlateInsert>();
  insert->Item = &mx;
  insert->Period = mx.Period;
  // The count is part of the kind: a Count of 7 gives "ma7".
  insert->Kind = "ma" + std::to_string(mx.Count);
  co_await core::InsertIntoPlate(core, mx.InstID, insert);
  co_return std::move(insert->Result);
}

}  // namespace modules
