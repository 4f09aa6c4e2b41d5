/*
 * Binds a Series to its store and configuration by reference, so both must outlive it.
 */
#include "series/series.h"

#include "series/plate.h"

namespace core {

Series::Series(CandleStore& store, const MyConfig& config) : store(store), config(config) {}

Series::~Series() = default;

}  // namespace core
