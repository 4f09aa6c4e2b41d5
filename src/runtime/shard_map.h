#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace core {

// FNV-1a (64 bits) of an instrument id. Stored nowhere, but every instance of
// a split feed must agree on it: keep it the same across builds and machines.
std::uint64_t InstrumentHash(std::string_view inst_id);

// Which instruments this process takes and which of its threads handles each.
// Instance i of n ("VORKA_SHARD=i/n") takes the ids whose hash is i modulo n;
// within it, the rest of the hash divided by n picks the thread, so that the
// threads share an instance's part evenly whatever n is. With three threads
// or more the first only reads the subscriptions and routes what it reads:
// it is the one every record passes through. With two, the hand-over would
// cost the one handling thread more than the routing saves it, so both
// handle instruments.
class ShardMap {
 public:
  ShardMap() = default;
  ShardMap(std::uint64_t instance, std::uint64_t instances, std::size_t threads);

  bool Takes(std::string_view inst_id) const;
  // Only meaningful for an instrument this process takes.
  std::size_t ThreadOf(std::string_view inst_id) const;

  std::uint64_t instance() const { return instance_; }
  std::uint64_t instances() const { return instances_; }
  std::size_t threads() const { return threads_; }
  // Whether the first thread handles no instrument itself.
  bool RoutingThread() const { return threads_ >= 3; }
  // The threads that handle instruments.
  std::size_t workers() const { return RoutingThread() ? threads_ - 1 : threads_; }

 private:
  std::uint64_t instance_ = 0;
  std::uint64_t instances_ = 1;
  std::size_t threads_ = 1;
};

// "i/n" with 0 <= i < n; empty text is the whole feed, "0/1".
std::pair<std::pair<std::uint64_t, std::uint64_t>, platform::Error> ParseInstanceShard(
    std::string_view text);

// The event-loop threads: "VORKA_THREADS", by default DefaultThreadCount of
// the cores the process may use.
std::size_t ThreadCountFromEnv();

// One thread per usable core but one, left to the store that runs beside the
// service, and at least one; at most kDefaultMaxThreads. A single store server
// takes what a routing thread and two instrument threads give it; more threads
// only wake more often for fewer candles each. On two cores one thread shares
// them with the store at less CPU per candle, and stores more, than two do.
inline constexpr std::size_t kDefaultMaxThreads = 3;
std::size_t DefaultThreadCount(std::uint64_t usable_cores);

// The map of "VORKA_SHARD" and "VORKA_THREADS"; a malformed "VORKA_SHARD" is
// an error, since guessing would take instruments another instance takes.
std::pair<ShardMap, platform::Error> ShardMapFromEnv();

}  // namespace core
