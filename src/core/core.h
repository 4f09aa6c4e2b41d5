#pragma once

// Glossary: the system's names and what traders call them.
//   Candle        an OHLCV bar of one period ("1m", "5m", "1H", "1D"...)
//   soft candle   a longer bar folded here from one-minute bars, not upstream's
//   TickerInfo    the latest trade price and 24 h figures of an instrument
//   MaX           a simple moving average of the closes (MaX.Count = 7 or 30)
//   Rsi           Wilder's relative strength index over Count periods
//   StockRsi      the stochastic RSI: where the RSI sits in its recent range
//   Plate         an instrument's in-memory series, one Coaster per period
//   Coaster       one period of a plate: its candles and both averages
//   segment       a soft-candle period and the one-minute bars it folds
//   InstID        the instrument, e.g. "BTC-USDT"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/collector_silence.h"
#include "core/config.h"
#include "core/ship_pace.h"
#include "platform/error.h"
#include "platform/grid_timer.h"
#include "platform/keyed_mutex.h"
#include "platform/owned_count.h"
#include "platform/redis/client.h"
#include "platform/work_limit.h"

namespace platform::http {
class Client;
}
namespace platform::redis {
class Subscriber;
}

namespace core {

struct Candle;
struct MaX;
struct Rsi;
struct StockRsi;
struct TickerInfo;
class ShipQueue;
struct Plate;
struct CoasterInfo;
struct PlateInsert;
class CandleStore;
class Shards;

// A hand-over queue without buffer: a sender resumes once a receiver took the item.
template <typename T>
using Queue =
    boost::asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<T>)>;

// A bounded queue into a shard from another thread: upstream payloads routed
// to the shard of their instrument wait here for its loop, which decodes them.
using Inbox =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Calls `take` with every item of `queue`, in order, for ever. Items whose
// senders already wait are taken in the same turn of the loop as the first,
// rather than one per turn: a queue with several producers keeps up with them.
template <typename Channel, typename Take>
boost::asio::awaitable<void> TakeEach(Channel& queue, Take take) {
  while (true) {
    take(co_await queue.async_receive(boost::asio::use_awaitable));
    while (
        queue.try_receive([&](boost::system::error_code, auto item) { take(std::move(item)); })) {
    }
  }
}

using RedisClient = std::shared_ptr<platform::redis::Client>;

// The context of one shard: configuration, store clients, the in-memory series
// and every work queue. One per event-loop thread, created at start-up and
// living as long as the process; every task of the shard gets a reference.
// Each instrument's records are handled by one shard, so its state needs no
// lock shared between threads (Shards).
struct Core {
  explicit Core(boost::asio::any_io_executor executor);
  ~Core();

  boost::asio::any_io_executor Executor;

  std::string Env;
  std::shared_ptr<MyConfig> Cfg;
  RedisClient RedisLocalCli;
  std::string FluentBitUrl;
  std::shared_ptr<platform::http::Client> HttpCli;  // shared by every shipment to the collector
  // Shared by every thread's shipping (InitFrom).
  std::shared_ptr<ShipPace> ShippingPace = std::make_shared<ShipPace>();
  // Whether the collector answers; shared like the pace (InitFrom).
  std::shared_ptr<CollectorSilence> ShippingSilence = std::make_shared<CollectorSilence>();
  std::map<std::string, std::shared_ptr<Plate>> PlateMap;
  // Keyed by instrument, held for the whole of a series insert: one
  // instrument's inserts take turns, different instruments' run side by side.
  std::unique_ptr<platform::KeyedMutex> Mu;
  // Series inserts waiting for their instrument's lock, in arrival order; the
  // first to get it runs them all on one load of the plate (core/plate.h).
  std::map<std::string, std::deque<std::weak_ptr<PlateInsert>>> PlateInserts;
  // The records' side of the local store: writes, index and range reads
  // (core/candle_store.h), over RedisLocalCli.
  std::unique_ptr<CandleStore> Store;
  // The waits of the candle path (before the indicators, between soft
  // candles), ended together on a grid of a few milliseconds.
  std::unique_ptr<platform::GridTimer> Timers;

  std::unique_ptr<Queue<Candle>> CandlesProcessChan;
  std::unique_ptr<Queue<MaX>> MaXProcessChan;
  std::unique_ptr<Queue<Rsi>> RsiProcessChan;
  std::unique_ptr<Queue<StockRsi>> StockRsiProcessChan;
  std::unique_ptr<Queue<TickerInfo>> TickerInforocessChan;
  std::unique_ptr<Queue<Candle>> MakeMaXsChan;
  // Records waiting to ship, bounded; a full queue drops what is offered.
  std::unique_ptr<ShipQueue> Shipments;
  // Candles taken by CandlesProcess whose work (store, series, indicator and
  // soft-candle tasks) has not ended; the candle subscription waits below its
  // cap ("VORKA_MAX_CANDLES_IN_PROCESS"), so a slow store backs up upstream.
  std::unique_ptr<platform::WorkLimit> CandlesInProcess;
  // The same for moving averages (received or computed: store, shipment and
  // series tasks) and tickers (store and candle hand-over), whose
  // subscriptions wait below "VORKA_MAX_MAXES_IN_PROCESS" and
  // "VORKA_MAX_TICKERS_IN_PROCESS".
  std::unique_ptr<platform::WorkLimit> MaXsInProcess;
  std::unique_ptr<platform::WorkLimit> TickersInProcess;
  // Those three caps for the whole process, as CreateWorkQueues read them;
  // each limit above holds this shard's part.
  struct RecordCaps {
    std::size_t candles = 0;
    std::size_t maxes = 0;
    std::size_t tickers = 0;
  } Caps;
  // Offered series notices; it has no consumer here and is not created at
  // start-up, so an offer never waits (see MyMaX::Process).
  std::unique_ptr<Queue<CoasterInfo>> CoasterChan;

  // Upstream payloads of candles, moving averages and tickers routed here by
  // the first shard's subscriptions and not yet handed to the queues above
  // (created with the shards).
  std::unique_ptr<Inbox> CandleInbox;
  std::unique_ptr<Inbox> MaXInbox;
  std::unique_ptr<Inbox> TickerInbox;
  std::atomic<std::size_t> InInboxes{0};
  // Every shard of the process, for the subscriptions to route by; none in a
  // Core made on its own, which takes every instrument itself.
  Shards* AllShards = nullptr;

  // Records in Shipments, readable from any thread.
  platform::OwnedCount ShipmentsWaiting;
  // Set once the service stops: no new message is taken from upstream.
  bool Stopping = false;
  // The upstream subscriptions, ended by StopTakingMessages.
  std::vector<std::shared_ptr<platform::redis::Subscriber>> Subscribers;

  // Logs the environment and build identifiers and loads the configuration
  // from `config_files`; the configuration error is returned for the caller.
  boost::asio::awaitable<platform::Error> Init(
      const std::vector<std::string>& config_files = ConfigFiles());

  // After a successful Init: reads the local store's TLS files (their error,
  // naming the file, is returned and nothing else done), connects the local
  // store and creates the shipping queue and the series lock.
  boost::asio::awaitable<platform::Error> ConnectLocalStore();

  // Init for a further shard: the configuration of `first`, which has been
  // through Init and ConnectLocalStore, and a local store client of its own.
  void InitFrom(const Core& first);

  // Creates the six work queues and the caps on records in process; done by
  // start-up after Init. Each of `shards` shards gets its part of the caps.
  void CreateWorkQueues(std::size_t shards = 1);

  // Sets Stopping and ends every subscription: messages not yet taken are
  // left upstream; the work already taken goes on.
  void StopTakingMessages();

  // The local store client (MyConfig::Init: the file's settings with the
  // environment over them). Never fails: a failed PING is logged, the client returned.
  boost::asio::awaitable<std::pair<RedisClient, platform::Error>> GetRedisLocalCli();

  // A client for any store; logs a failed PING, naming the store (never its
  // password), and returns it anyway. Its commands' time limit is
  // "VORKA_STORE_TIMEOUT_MS" when set.
  boost::asio::awaitable<std::pair<RedisClient, platform::Error>> GetRedisCliFromConf(
      const RedisConfig& store);

 private:
  // The shipping queue, the series lock and an empty series: what Init and
  // InitFrom both make.
  void CreateShippingAndSeries();
  // The local store's settings as loaded.
  RedisConfig LocalStore() const;
  // A client for `options` whose store has been sent a PING (a failure logged
  // with `identity`, the store's StoreIdentity).
  boost::asio::awaitable<std::pair<RedisClient, platform::Error>> CheckedClient(
      platform::redis::Options options, std::string identity);
};

// The upstream stores named by "VORKA_UPSTREAM_REDIS_LIST" and its per-name
// variables. Stops at the first incomplete or unparsable entry and returns the
// entries before it with the error.
std::pair<std::vector<std::shared_ptr<RedisConfig>>, platform::Error> GetRemoteRedisConfigList();

}  // namespace core
