#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/keyed_mutex.h"

namespace core {

class CandleStore;
struct MyConfig;
struct Plate;
struct PlateInsert;

// The in-memory series of one shard's instruments: a plate per instrument,
// loaded from `store` (built with the periods of the configuration's
// "candleDimentions" when none is stored), the lock that makes one
// instrument's inserts take turns, and the inserts waiting for it. The
// operations are those of series/plate.h.
struct Series {
  Series(CandleStore& store, const MyConfig& config);
  ~Series();
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  CandleStore& store;
  const MyConfig& config;  // read at each load
  std::map<std::string, std::shared_ptr<Plate>> plates;
  // Keyed by instrument, held for the whole of a series insert: one
  // instrument's inserts take turns, different instruments' run side by side.
  std::unique_ptr<platform::KeyedMutex> lock = std::make_unique<platform::KeyedMutex>();
  // Series inserts waiting for their instrument's lock, in arrival order; the
  // first to get it runs them all on one load of the plate (InsertIntoPlate).
  std::map<std::string, std::deque<std::weak_ptr<PlateInsert>>> inserts;
};

}  // namespace core
