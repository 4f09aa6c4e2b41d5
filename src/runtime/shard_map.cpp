/*
 * Decides by hash which instance takes an instrument and which thread handles it, and reads that
 * split from the environment. The hash modulo the instance count picks the instance, and the
 * quotient picks the thread. A malformed share comes back as an error beside a map of the whole
 * feed, so callers must check the error before using the map.
 */
#include "runtime/shard_map.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/parse_number.h"
#include "settings/env.h"

namespace core {
namespace {

// Upper bound of "VORKA_THREADS": more loops than this only add contention.
constexpr std::uint64_t kMaxThreads = 256;

// The cores this process may run on: a container's or taskset's share, not
// the machine's.
std::uint64_t UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
  }
  // The standard lets hardware_concurrency return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::uint64_t InstrumentHash(std::string_view inst_id) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : inst_id) {
    // Where char is signed, a byte from 0x80 up would otherwise sign-extend and change the hash
    // between machines.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Counts of 0 become 1, which keeps the divisions below defined.
ShardMap::ShardMap(std::uint64_t instance, std::uint64_t instances, std::size_t threads)
    : instance_(instance),
      instances_(std::max<std::uint64_t>(instances, 1)),
      threads_(std::max<std::size_t>(threads, 1)) {}

bool ShardMap::Takes(std::string_view inst_id) const {
  return instances_ == 1 || InstrumentHash(inst_id) % instances_ == instance_;
}

std::size_t ShardMap::ThreadOf(std::string_view inst_id) const {
  // With hash 23, four instances and three threads, instance 3 takes the id; the share is 5, so
  // the thread is 1 + 5 % 2 = 2.
  const std::uint64_t share = InstrumentHash(inst_id) / instances_;
  if (!RoutingThread()) return static_cast<std::size_t>(share % threads_);
  return 1 + static_cast<std::size_t>(share % (threads_ - 1));
}

std::pair<std::pair<std::uint64_t, std::uint64_t>, platform::Error> ParseInstanceShard(
    std::string_view text) {
  if (text.empty()) return {{0, 1}, platform::Error()};
  const auto bad = [&] {
    return std::pair{
        std::pair<std::uint64_t, std::uint64_t>{0, 1},
        platform::Error("VORKA_SHARD=" + std::string(text) + " is not i/n with 0 <= i < n")};
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const auto [i, i_err] = platform::ParseInt64(text.substr(0, slash));
  const auto [n, n_err] = platform::ParseInt64(text.substr(slash + 1));
  if (!i_err.ok() || !n_err.ok() || i < 0 || n < 1 || i >= n) return bad();
  return {{static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(n)}, platform::Error()};
}

std::size_t DefaultThreadCount(std::uint64_t usable_cores) {
  // One core gives 1 thread, two give 1, three give 2, and four or more give 3.
  const std::uint64_t left = usable_cores > 1 ? usable_cores - 1 : 1;
  return static_cast<std::size_t>(std::min(left, std::uint64_t{kDefaultMaxThreads}));
}

std::size_t ThreadCountFromEnv() {
  return GetEnvCount("VORKA_THREADS", DefaultThreadCount(UsableCores()), 1, kMaxThreads);
}

std::pair<ShardMap, platform::Error> ShardMapFromEnv() {
  auto [share, err] = ParseInstanceShard(GetEnv("VORKA_SHARD"));
  return {ShardMap(share.first, share.second, ThreadCountFromEnv()), err};
}

}  // namespace core
