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

#include "platform/error.h"
#include "platform/grid_timer.h"
#include "platform/keyed_mutex.h"
#include "platform/owned_count.h"
#include "platform/redis/client.h"
#include "platform/work_limit.h"
#include "runtime/queues.h"
#include "series/series.h"
#include "settings/config.h"
#include "shipping/shipping.h"

namespace platform::http {
class Client;
}
namespace platform::redis {
class Subscriber;
}

namespace core {

class ShipQueue;
class CandleStore;
class Shards;

using RedisClient = std::shared_ptr<platform::redis::Client>;

// The context of one shard, made of named parts: its work queues (Queues), its
// local store (CandleStore), its in-memory series (Series) and its shipping to
// the collector (Shipping), beside the configuration, the local store client
// and the subscriptions. One per event-loop thread, created at start-up and
// living as long as the process; every task of the shard gets a reference.
// Each instrument's records are handled by one shard, so its state needs no
// lock shared between threads (Shards). A part takes what it needs, not the
// Core; the members after the parts name what the shard's tasks use in them.
struct Core {
  explicit Core(boost::asio::any_io_executor executor);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  boost::asio::any_io_executor Executor;

  std::string Env;
  // Read only once loaded; this shard's own, which its parts refer to.
  const std::shared_ptr<MyConfig> Cfg = std::make_shared<MyConfig>();
  RedisClient RedisLocalCli;
  // The records' side of the local store: writes, index and range reads
  // (store/candle_store.h), over RedisLocalCli.
  std::unique_ptr<CandleStore> Store;
  // The waits of the candle path (before the indicators, between soft
  // candles), ended together on a grid of a few milliseconds.
  std::unique_ptr<platform::GridTimer> Timers;

  Queues& queues() { return queues_; }
  const Queues& queues() const { return queues_; }
  Series& series() { return series_; }
  const Series& series() const { return series_; }
  Shipping& shipping() { return shipping_; }
  const Shipping& shipping() const { return shipping_; }

 private:
  Queues queues_;
  Series series_;
  Shipping shipping_;

 public:
  // In the queues (runtime/queues.h).
  std::unique_ptr<Queue<Candle>>& CandlesProcessChan = queues_.candles.queue;
  std::unique_ptr<Queue<MaX>>& MaXProcessChan = queues_.moving_averages.queue;
  std::unique_ptr<Queue<Rsi>>& RsiProcessChan = queues_.rsis;
  std::unique_ptr<Queue<StockRsi>>& StockRsiProcessChan = queues_.stock_rsis;
  std::unique_ptr<Queue<TickerInfo>>& TickerInforocessChan = queues_.tickers.queue;
  std::unique_ptr<Queue<const Candle>>& MakeMaXsChan = queues_.make_maxs;
  std::unique_ptr<Queue<CoasterInfo>>& CoasterChan = queues_.coasters;
  std::unique_ptr<platform::WorkLimit>& CandlesInProcess = queues_.candles.in_process;
  std::unique_ptr<platform::WorkLimit>& MaXsInProcess = queues_.moving_averages.in_process;
  std::unique_ptr<platform::WorkLimit>& TickersInProcess = queues_.tickers.in_process;
  Queues::RecordCaps& Caps = queues_.caps;
  std::unique_ptr<Inbox>& CandleInbox = queues_.candles.inbox;
  std::unique_ptr<Inbox>& MaXInbox = queues_.moving_averages.inbox;
  std::unique_ptr<Inbox>& TickerInbox = queues_.tickers.inbox;
  std::atomic<std::size_t>& InInboxes = queues_.in_inboxes;
  // In the series (series/series.h).
  std::map<std::string, std::shared_ptr<Plate>>& PlateMap = series_.plates;
  std::unique_ptr<platform::KeyedMutex>& Mu = series_.lock;
  std::map<std::string, std::deque<std::weak_ptr<PlateInsert>>>& PlateInserts = series_.inserts;
  // In the shipping (shipping/shipping.h).
  std::shared_ptr<platform::http::Client>& HttpCli = shipping_.client;
  std::shared_ptr<ShipPace>& ShippingPace = shipping_.pace;
  std::shared_ptr<CollectorSilence>& ShippingSilence = shipping_.silence;
  std::unique_ptr<ShipQueue>& Shipments = shipping_.queue;
  platform::OwnedCount& ShipmentsWaiting = shipping_.waiting;
  std::string& FluentBitUrl = shipping_.collector_url;

  // Every shard of the process, for the subscriptions to route by; none in a
  // Core made on its own, which takes every instrument itself.
  Shards* AllShards = nullptr;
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
  // store and opens the shipping queue.
  boost::asio::awaitable<platform::Error> ConnectLocalStore();

  // Init for a further shard: a copy of the configuration of `first`, which
  // has been through Init and ConnectLocalStore, the shipping's shared pace
  // and silence, and a local store client of its own.
  void InitFrom(const Core& first);

  // Creates the work queues and the caps on records in process
  // (Queues::Create); done by start-up after Init.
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
  // The shipping queue, at its part of the bound for the shards that ship.
  void OpenShipping();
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
