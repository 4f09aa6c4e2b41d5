#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "core/config.h"
#include "platform/error.h"
#include "platform/keyed_mutex.h"
#include "platform/redis/client.h"
#include "platform/work_limit.h"

namespace platform::http {
class Client;
}

namespace core {

struct Candle;
struct MaX;
struct Rsi;
struct StockRsi;
struct TickerInfo;
struct WriteLog;
struct Plate;
struct CoasterInfo;
struct PlateInsert;
class DecodedCache;

// A hand-over queue without buffer: a sender resumes once a receiver took the item.
template <typename T>
using Queue =
    boost::asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<T>)>;

using RedisClient = std::shared_ptr<platform::redis::Client>;

// The one shared context: configuration, store clients, the in-memory series and
// every work queue. Created once, lives as long as the process; every task gets
// a reference. All tasks run on one io_context, so only the plates need locks.
struct Core {
  explicit Core(boost::asio::any_io_executor executor);
  ~Core();

  boost::asio::any_io_executor Executor;

  std::string Env;
  std::shared_ptr<MyConfig> Cfg;
  RedisClient RedisLocalCli;
  std::string FluentBitUrl;
  std::shared_ptr<platform::http::Client> HttpCli;  // shared by every shipment to the collector
  std::map<std::string, std::shared_ptr<Plate>> PlateMap;
  // Keyed by instrument, held for the whole of a series insert: one
  // instrument's inserts take turns, different instruments' run side by side.
  std::unique_ptr<platform::KeyedMutex> Mu;
  // Series inserts waiting for their instrument's lock, in arrival order; the
  // first to get it runs them all on one load of the plate (core/plate.h).
  std::map<std::string, std::deque<std::weak_ptr<PlateInsert>>> PlateInserts;
  // Records decoded from the store by the range reads, reused while a key's
  // value is unchanged (core/range_read.h).
  std::unique_ptr<DecodedCache> Decoded;

  std::unique_ptr<Queue<Candle>> CandlesProcessChan;
  std::unique_ptr<Queue<MaX>> MaXProcessChan;
  std::unique_ptr<Queue<Rsi>> RsiProcessChan;
  std::unique_ptr<Queue<StockRsi>> StockRsiProcessChan;
  std::unique_ptr<Queue<TickerInfo>> TickerInforocessChan;
  std::unique_ptr<Queue<Candle>> MakeMaXsChan;
  std::unique_ptr<Queue<WriteLog>> WriteLogChan;
  // Candles taken by CandlesProcess whose work (store, series, indicator and
  // soft-candle tasks) has not ended; the candle subscription waits below its
  // cap ("VORKA_MAX_CANDLES_IN_PROCESS"), so a slow store backs up upstream.
  std::unique_ptr<platform::WorkLimit> CandlesInProcess;
  // Offered series notices; it has no consumer here and is not created at
  // start-up, so an offer never waits (see MyMaX::Process).
  std::unique_ptr<Queue<CoasterInfo>> CoasterChan;

  // Logs the environment and build identifiers, loads the configuration from
  // `config_files`, connects the local store and creates the write-log queue
  // and the series lock. The configuration error is returned for the caller.
  boost::asio::awaitable<platform::Error> Init(
      const std::vector<std::string>& config_files = kConfigFiles);

  // Creates the six work queues and the cap on candles in process; done by
  // start-up after Init.
  void CreateWorkQueues();

  // The local store client: the file's settings, with "REDIS_URL" replacing the
  // address when set. Never fails: a failed PING is logged, the client returned.
  boost::asio::awaitable<std::pair<RedisClient, platform::Error>> GetRedisLocalCli();

  // A client for any store; logs a failed PING (never the password) and returns
  // it anyway. Its commands' time limit is "VORKA_STORE_TIMEOUT_MS" when set.
  boost::asio::awaitable<std::pair<RedisClient, platform::Error>> GetRedisCliFromConf(
      std::string address, std::string password, std::int64_t database);
};

// The upstream stores named by "VORKA_UPSTREAM_REDIS_LIST" and its per-name
// variables. Stops at the first incomplete or unparsable entry and returns the
// entries before it with the error.
std::pair<std::vector<std::shared_ptr<RedisConfig>>, platform::Error> GetRemoteRedisConfigList();

}  // namespace core
