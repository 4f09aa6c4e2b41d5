#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "series/coaster.h"

namespace core {

class CandleStore;
struct Series;

// The series of one instrument: one coaster per period under "period{period}".
struct Plate {
  std::string InstID;  // doubly encoded in JSON
  double Scale = 0;
  std::int64_t Count = 0;  // items each range read asks for when a coaster is made
  std::optional<std::map<std::string, Coaster>> CoasterMap;  // null in JSON when absent

  static constexpr auto kJsonFields = platform::json::Fields(
      platform::json::Field("instId", &Plate::InstID, platform::json::kDoublyEncoded),
      platform::json::Field("scale", &Plate::Scale), platform::json::Field("count", &Plate::Count),
      platform::json::Field("coasterMap", &Plate::CoasterMap));

  // Reads the candle, 7- and 30-period sets of `period` for the last Count
  // periods, sorts each ascending and stores the coaster under
  // "period{period}". A failed read leaves the plate unchanged.
  boost::asio::awaitable<std::pair<Coaster*, platform::Error>> MakeCoaster(CandleStore& store,
                                                                           std::string period);
};

// Declared for the stored form only; nothing creates, reads or stores a tray.
struct Tray {
  std::string InstID;  // doubly encoded in JSON
  std::string Period;  // doubly encoded in JSON
  std::int64_t Count = 0;
  double Scale = 0;
  std::int64_t LastUpdateTime = 0;

  static constexpr auto kJsonFields = platform::json::Fields(
      platform::json::Field("instId", &Tray::InstID, platform::json::kDoublyEncoded),
      platform::json::Field("period", &Tray::Period, platform::json::kDoublyEncoded),
      platform::json::Field("count", &Tray::Count), platform::json::Field("scale", &Tray::Scale),
      platform::json::Field("lastUpdateTime", &Tray::LastUpdateTime));
};

// Notice that a 30-period moving average went into the series.
struct CoasterInfo {
  std::string InstID;
  std::string Period;
  bool InsertedNew = false;  // whether the push returned a result slot
};

// The stored plate (store_key::Plate) if it exists, else a plate built from the
// sorted sets with one coaster per "candleDimentions" period that could be
// made. Never fails. Caller holds the instrument's lock of Series::lock.
boost::asio::awaitable<std::pair<std::shared_ptr<Plate>, platform::Error>> LoadPlate(
    Series& series, std::string inst_id);

// One sample on its way into the series of its instrument.
struct PlateInsert {
  SampleRef Item;  // must outlive the insert
  std::string Period;
  std::string Kind;  // as RPushSample takes it; "candle" for a candle
  // Filled in by InsertIntoPlate:
  bool Done = false;
  bool Found = false;   // the loaded plate had the period's coaster
  bool Pushed = false;  // a push was made, its outcome in Result
  std::pair<PushSlot, platform::Error> Result;
};

// Loads the instrument's plate, makes the coaster of the insert's period when
// the plate lacks it, stores the plate in Series::plates and pushes the
// sample, all under the instrument's lock of Series::lock. A candle is pushed only into a
// coaster that has an instrument; any other sample without a coaster goes into
// an empty one that is thrown away. Inserts of one instrument that wait for
// the lock meanwhile share one load: the first to get it loads the plate once
// and runs every waiting insert, in arrival order, on a copy of that plate,
// exactly as each would have run on a plate of its own loaded from the same
// store content.
boost::asio::awaitable<void> InsertIntoPlate(Series& series, const std::string& inst_id,
                                             std::shared_ptr<PlateInsert> insert);

}  // namespace core
