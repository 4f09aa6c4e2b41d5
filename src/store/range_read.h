#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/redis/pipeline.h"
#include "platform/time/time.h"
#include "records/candle_list.h"
#include "records/max_list.h"

namespace platform::redis {
class Client;
}

namespace core {

class DecodedCache;

// The texts that tell the two layers' candle reads apart in their MGET failure
// warnings, each the literal between two inserted values.
struct CandleRangeTexts {
  // "{before_set}{setName}{before_froms}{froms}{before_sts}{sts}{before_err}{err}"
  std::string_view before_set;
  std::string_view before_froms;
  std::string_view before_sts;
  std::string_view before_err;
  // "zrev lens of ary: lens: {n}...setName:{setName}{before_max}{froms}{before_min}{sts}"
  std::string_view before_max;
  std::string_view before_min;
};

inline constexpr CandleRangeTexts kCoreCandleRangeTexts{
    "no record with cmd:  ZRevRangeByScore ", "", "", " ", "opt.Max:", "opt.Min:"};

// The name on the decode warnings of the candle read of this layer.
inline constexpr std::string_view kCoreCandleReadName = "core::GetRangeCandleSortedSet";

// One window of a read that shares its round trips with others (ReadWindows):
// up to `count` samples of a sorted set scored in [from - count periods, from].
struct Window {
  enum class Kind { kCandles, kMovingAverages };
  Kind kind = Kind::kCandles;
  std::string set_name;
  std::int64_t count = 0;
  platform::time::ZonedTime from;
};

// What ReadWindows found in one window: newest first, Count set, in the list
// of the window's kind; nothing but the error when it could not be read.
struct WindowRead {
  CandleList candles;
  MaXList maxes;
  platform::Error err;
  bool started = false;  // its commands were sent: the set name and `from` were taken
};

// The values of the members of several range reads, fetched in one MGET: each
// read asks for its members' values and later takes its share of them.
class MemberValues {
 public:
  // Where one read's values are among all of them.
  class Share {
   private:
    friend class MemberValues;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  };

  Share Ask(const std::vector<std::string>& keys);

  // One MGET for every key asked for; nothing is sent when none was, as the
  // store refuses MGET without keys.
  boost::asio::awaitable<void> Fetch(platform::redis::Client& client);

  // The share's values in the order of its keys, or the MGET's error; a share
  // of no keys has no values and no error.
  std::pair<std::span<std::optional<std::string>>, platform::Error> Take(const Share& share);

 private:
  std::vector<std::string> keys_;
  std::vector<std::optional<std::string>> values_;
  platform::Error err_;
};

// One window's read of a sorted-set index (store/candle_store.h), in the three
// round trips it shares with the other windows' reads: Start pushes its prune
// and range onto one pipeline, TakeMembers reads their replies and asks for
// the members' values, and Finish makes the list once those are fetched.
class RangeRead {
 public:
  // Checks the set name (and, for candles, `from`) and pushes the prune and
  // the range; nothing is pushed when they are refused, and the error
  // (kRefused) says why.
  static std::pair<std::optional<RangeRead>, platform::Error> Start(
      Window window, platform::redis::Pipeline& pipeline);

  // Takes its two replies out of the executed pipeline's, logs them, and asks
  // `values` for those of its members unless the range failed.
  void TakeMembers(platform::redis::PipelineReplies& replies, MemberValues& values);

  // The window's list, newest first, from the members' values: expired keys
  // are skipped and the first sample later than `from` ends it. Values
  // unchanged since they went into `cache` (when given) are not decoded again,
  // and the others go into it. The candle warnings are worded by `texts` and
  // `func_name`.
  WindowRead Finish(MemberValues& values, const CandleRangeTexts& texts, std::string_view func_name,
                    DecodedCache* cache) const;

 private:
  RangeRead(Window window, platform::redis::Pipeline& pipeline, std::int64_t minutes,
            std::chrono::minutes expiration);

  std::vector<std::shared_ptr<Candle>> WalkCandles(std::span<std::optional<std::string>> values,
                                                   std::string_view func_name,
                                                   DecodedCache* cache) const;
  std::vector<std::shared_ptr<MaX>> WalkMaXs(std::span<std::optional<std::string>> values,
                                             DecodedCache* cache) const;
  std::string ShowRange() const;

  Window window_;
  std::int64_t froms_;  // the window [sts, froms] in ms since the epoch
  std::int64_t sts_;
  std::int64_t oti_;  // members scored below it are pruned
  platform::redis::Slot<std::int64_t> pruned_;
  platform::redis::Slot<std::vector<std::string>> range_;
  std::vector<std::string> members_;  // once taken: newest first
  platform::Error err_;               // of the range (a failed prune only leaves stale members)
  MemberValues::Share values_;
};

}  // namespace core
