#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/json/value.h"
#include "platform/time/time.h"
#include "records/candle_list.h"
#include "records/max_list.h"
#include "store/decoded_cache.h"
#include "store/range_read.h"
#include "store/running_records.h"

namespace platform::redis {
class Client;
}

namespace core {

class AdmittedCandle;
struct MyConfig;
struct TickerInfo;

// How a write of an indexed record went.
struct IndexedWrite {
  platform::Error set_err;  // the key's SET failed: nothing was written
  bool indexed = false;     // its sorted-set member is known to be there
};

// The local store's side of the records (the layout is store_key.h): writing
// candles, moving averages and tickers with their expirations, the index of
// candles and moving averages (a reference key and a sorted set per series),
// and the range reads, which prune that index as they read it. Records go in
// and come out as plain values. Every failure it returns has a kind: kRefused
// for input it does not take (nothing is sent), else the client's (kStore,
// kTimeout). Its own state is the records decoded by earlier reads
// (DecodedCache), kept while a key's value is unchanged.
class CandleStore {
 public:
  // `client` and `config` are read at each use, not at construction: their
  // owner may connect the client and load the configuration later (Core does
  // in Init), and both must outlive the store.
  CandleStore(const std::shared_ptr<platform::redis::Client>& client,
              const std::shared_ptr<MyConfig>& config);
  ~CandleStore();
  CandleStore(const CandleStore&) = delete;
  CandleStore& operator=(const CandleStore&) = delete;

  // Stores the admitted candle under its key and indexes it; returns its Data. Refuses
  // (kRefused, nothing stored) a short or untimed Data, a price not above 0 or a value JSON
  // cannot carry. A store failure loses the candle: logged and counted, never returned.
  boost::asio::awaitable<std::pair<std::vector<platform::json::Value>, platform::Error>> Save(
      const AdmittedCandle& candle);

  // Stores the sample under store_key::MovingAverage, its Ts moved to its period's start, and
  // indexes it. Returns its Data with the refusal or, unlike the candle Save, a failed SET's
  // error (logged too), which the moving-average task decides by; a failed index is only logged.
  boost::asio::awaitable<std::pair<std::vector<platform::json::Value>, platform::Error>> Save(
      const MaX& max);

  // Stores the ticker's JSON under store_key::Ticker without expiration.
  // Returns the SET's error; nothing is logged.
  boost::asio::awaitable<platform::Error> Save(const TickerInfo& ticker);

  // Writes `json` under `key` (for `expiration`; 0: none) and enters the key
  // into its sorted set (store_key::SetOfSample) with `score` unless its
  // reference key shows that this was confirmed already; the reference key is
  // renewed to `expiration` in either case, and written once the entry is
  // confirmed. The SET and the reference's read go out in one round trip, the
  // sorted-set entry after both replies.
  // Returns the SET's error and whether the member is known to be there; the
  // index's errors are only logged, and a member not confirmed is left to the
  // key's next write to add.
  boost::asio::awaitable<IndexedWrite> WriteIndexed(const std::string& key, const std::string& json,
                                                    std::chrono::seconds expiration,
                                                    std::int64_t score);

  // Up to `count` candles of a store_key::CandleSet scored in
  // [from - count periods, from], newest first, in two round trips (prune and
  // range together, then MGET). A window without members is an empty list. No
  // list for a bad set name or `from`; an empty list with the error of a
  // failed read. `texts` and `func_name` word its warnings.
  boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, platform::Error>> ReadCandles(
      std::string set_name, std::int64_t count, platform::time::ZonedTime from,
      const CandleRangeTexts& texts = kCoreCandleRangeTexts,
      std::string_view func_name = kCoreCandleReadName);

  // The same for a store_key::MovingAverageSet, without the test of `from`;
  // every failure comes with an empty list.
  boost::asio::awaitable<std::pair<std::shared_ptr<MaXList>, platform::Error>> ReadMaXs(
      std::string set_name, std::int64_t count, platform::time::ZonedTime from);

  // Reads every window as the reads above would, logging the same, in three
  // round trips whatever their number: every prune and range in one write, then
  // one MGET for the members of all of them. One result per window, in order.
  boost::asio::awaitable<std::vector<WindowRead>> ReadWindows(std::vector<Window> windows);

  // The text of the instrument's stored plate (store_key::Plate), empty when
  // its GET failed; nothing when none is stored.
  boost::asio::awaitable<std::optional<std::string>> ReadStoredPlate(const std::string& inst_id);

  // The running soft-candle records of one instrument and segment, the
  // current period's and the previous one's, in one MGET. A failed read
  // reads as nothing stored.
  boost::asio::awaitable<RunningRecords> ReadRunningRecords(const std::string& inst_id,
                                                            const std::string& period);

  // Queues the writes of one fold behind every command queued before: the
  // previous period's record and volumes each SET with their expiry, then the
  // current period's pair in one MSET. Returns without waiting for the
  // replies; their errors are dropped, as the next minute rewrites the records.
  void WriteRunningRecords(const std::string& inst_id, const std::string& period,
                           const RunningRecordsWrite& write);

 private:
  // The reads of `windows`, the candle warnings worded by `texts` and `func_name`.
  boost::asio::awaitable<std::vector<WindowRead>> Read(std::vector<Window> windows,
                                                       const CandleRangeTexts& texts,
                                                       std::string_view func_name);

  const std::shared_ptr<platform::redis::Client>& client_;
  const std::shared_ptr<MyConfig>& config_;
  DecodedCache decoded_;
  bool getex_allowed_ = true;  // false once the store refused a GETEX
};

}  // namespace core
