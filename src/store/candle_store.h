#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/candle_list.h"
#include "records/max_list.h"
#include "store/range_read.h"
#include "platform/error.h"
#include "platform/json/value.h"
#include "platform/time/time.h"

namespace core {

class AdmittedCandle;
struct Core;
struct Plate;
struct TickerInfo;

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

// How a write of an indexed record went.
struct IndexedWrite {
  platform::Error set_err;  // the key's SET failed: nothing was written
  bool indexed = false;     // its sorted-set member is known to be there
};

// The local store's side of the records (the layout is store_key.h): writing
// candles, moving averages and tickers with their expirations, the index of
// candles and moving averages (a reference key and a sorted set per series),
// and the range reads, which prune that index as they read it. Records go in
// and come out as plain values. Works over Core's local client, so it serves
// whatever client Core holds; its own state is the records decoded by earlier
// reads (DecodedCache), kept while a key's value is unchanged.
class CandleStore {
 public:
  explicit CandleStore(Core& core);
  ~CandleStore();
  CandleStore(const CandleStore&) = delete;
  CandleStore& operator=(const CandleStore&) = delete;

  // Stores the admitted candle under its key and indexes it; returns its Data. Refuses
  // (kRefused, nothing stored) a short or untimed Data, a price not above 0 or a value JSON
  // cannot carry. A store failure loses the candle: logged and counted, never returned.
  boost::asio::awaitable<std::pair<std::vector<platform::json::Value>, platform::Error>> Save(
      const AdmittedCandle& candle);

  // Stores a copy of the sample under store_key::MovingAverage for 49 periods
  // and indexes it; a Ts off its period start is corrected in the value and
  // score. Fails when the period or the SET fails, and with "data is block"
  // when a number is not finite. Returns the sample's Data.
  boost::asio::awaitable<std::pair<std::vector<platform::json::Value>, platform::Error>> Save(
      const MaX& max);

  // Stores the ticker's JSON under store_key::Ticker without expiration.
  boost::asio::awaitable<platform::Error> Save(const TickerInfo& ticker);

  // Writes `json` under `key` (for `expiration`; 0: none) and enters the key
  // into its sorted set (store_key::SetOfSample) with `score` unless its
  // reference key shows that this was confirmed already; the reference key is
  // renewed to `expiration` in either case. The SET and the reference go out
  // in one round trip, the sorted-set entry after both replies. A store that
  // did not confirm the member (its ZADD failed, or its commands timed out
  // and ran later) leaves the key's next store to add it. Returns the SET's
  // error, and whether the member is known to be there; the index's errors
  // are logged.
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
      const CandleRangeTexts& texts, std::string_view func_name);

  // The same for a store_key::MovingAverageSet, without the test of `from`;
  // every failure comes with an empty list.
  boost::asio::awaitable<std::pair<std::shared_ptr<MaXList>, platform::Error>> ReadMaXs(
      std::string set_name, std::int64_t count, platform::time::ZonedTime from);

  // Reads every window as the reads above would, logging the same, in three
  // round trips whatever their number: every prune and range in one write, then
  // one MGET for the members of all of them. One result per window, in order.
  boost::asio::awaitable<std::vector<WindowRead>> ReadWindows(std::vector<Window> windows);

  // Whether a plate is stored (store_key::Plate) for the instrument; if so,
  // `plate` holds what decoded of it (nothing when its GET fails).
  boost::asio::awaitable<bool> ReadStoredPlate(const std::string& inst_id, Plate& plate);

 private:
  // The reads of `windows`, the candle warnings worded by `texts` and `func_name`.
  boost::asio::awaitable<std::vector<WindowRead>> Read(std::vector<Window> windows,
                                                       const CandleRangeTexts& texts,
                                                       std::string_view func_name);

  Core& core_;
  DecodedCache decoded_;
};

// The reads under the names the indicators and the series know them by, one
// line each over Core's store; the candle read words its warnings as this
// layer does (kCoreCandleRangeTexts, "core::GetRangeCandleSortedSet").
boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, platform::Error>>
GetRangeCandleSortedSet(Core& core, std::string set_name, std::int64_t count,
                        platform::time::ZonedTime from);
boost::asio::awaitable<std::pair<std::shared_ptr<MaXList>, platform::Error>> GetRangeMaXSortedSet(
    Core& core, std::string set_name, std::int64_t count, platform::time::ZonedTime from);

}  // namespace core
