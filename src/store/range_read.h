#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/candle_list.h"
#include "records/max_list.h"
#include "platform/error.h"
#include "platform/redis/pipeline.h"
#include "platform/time/time.h"

namespace core {

struct Core;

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

// Records decoded from store values, by key with the text each came from: a
// read finding a key that still holds that text takes the record instead of
// decoding it again, as successive reads of one series find nearly every value
// unchanged. Bounded: a young and an old generation of at most half the
// capacity each; when the young one is full the old one is dropped and the
// young one takes its place, and an entry found in the old one moves back. Only
// values that decoded without a fault are kept, so a faulty value gives its
// warnings at every read. The records are shared and must not be changed.
class DecodedCache {
 public:
  explicit DecodedCache(std::size_t capacity) : half_(std::max<std::size_t>(capacity / 2, 1)) {}

  // The record decoded from `text` under `key`, or null.
  std::shared_ptr<Candle> FindCandle(const std::string& key, const std::string& text);
  std::shared_ptr<MaX> FindMaX(const std::string& key, const std::string& text);
  void Keep(const std::string& key, std::string text, std::shared_ptr<Candle> candle);
  void Keep(const std::string& key, std::string text, std::shared_ptr<MaX> max);
  std::size_t size() const { return young_.size() + old_.size(); }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<Candle> candle;  // one of the two
    std::shared_ptr<MaX> max;
  };
  const Entry* Find(const std::string& key, const std::string& text);
  void Put(const std::string& key, Entry entry);
  void MakeRoom();  // in the young generation, which may then replace the old one

  std::size_t half_;
  std::unordered_map<std::string, Entry> young_;
  std::unordered_map<std::string, Entry> old_;
};

// The steps of the candle store's range reads (store/candle_store.h), taken
// apart at their round trips so that many reads can share them: Start* checks
// the set name and pushes prune and range onto a pipeline, which the store
// executes (one pipeline may carry many reads), Take*Members takes the read's
// two replies, the store fetches the members' values (one MGET may serve many
// reads) and Walk* makes the list of them.
struct RangeRead {
  std::string set_name;
  std::int64_t count = 0;
  platform::time::ZonedTime from;
  std::string froms;  // the window [sts, froms] in ms since the epoch
  std::string sts;
  std::string oti;                   // members scored below it are pruned
  std::size_t first_reply = 0;       // of its prune, the range's following, in the pipeline
  std::vector<std::string> members;  // once taken: newest first
  platform::Error err;               // of the range (a failed prune only leaves stale members)
};

// Nothing is pushed when the set name or `from` is refused; the error says why.
std::pair<std::optional<RangeRead>, platform::Error> StartCandleRange(
    Core& core, platform::redis::Pipeline& pipeline, std::string set_name, std::int64_t count,
    platform::time::ZonedTime from);
std::pair<std::optional<RangeRead>, platform::Error> StartMaXRange(
    Core& core, platform::redis::Pipeline& pipeline, std::string set_name, std::int64_t count,
    platform::time::ZonedTime from);
// `replies` are those of the executed pipeline the read was pushed onto.
void TakeCandleMembers(RangeRead& read, platform::redis::PipelineReplies& replies);
void TakeMaXMembers(RangeRead& read, platform::redis::PipelineReplies& replies);

// The warnings of a read whose MGET failed.
void WarnCandleValuesLost(const RangeRead& read, const CandleRangeTexts& texts,
                          const platform::Error& err);
void WarnMaXValuesLost(const RangeRead& read, const platform::Error& err);

// The list of the members' values (in the order of `read.members`), newest
// first: expired keys are skipped and the first sample later than `from` ends
// it. Values unchanged since they went into `cache` (when given) are not
// decoded again, and the others go into it.
std::vector<std::shared_ptr<Candle>> WalkCandles(const RangeRead& read,
                                                 std::span<std::optional<std::string>> values,
                                                 std::string_view func_name, DecodedCache* cache);
std::vector<std::shared_ptr<MaX>> WalkMaXs(const RangeRead& read,
                                           std::span<std::optional<std::string>> values,
                                           DecodedCache* cache);

}  // namespace core
