#include "core/core.h"

#include <algorithm>

#include "core/candle_store.h"
#include "core/env.h"
#include "core/service_metrics.h"
#include "core/shards.h"
#include "core/ship_queue.h"
#include "core/store_tls.h"
#include "core/write_log.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "platform/redis/subscriber.h"
#include "utils/text.h"

namespace core {
namespace log = platform::log;

namespace {

// About 8 KB each while the store stalls: some 80 MB at the cap.
constexpr std::int64_t kDefaultCandlesInProcess = 10000;
// Moving averages and tickers hold less each than a candle.
constexpr std::int64_t kDefaultMaXsInProcess = 10000;
constexpr std::int64_t kDefaultTickersInProcess = 10000;
// Waits end on this grid: late by less than it, and in batches.
constexpr std::chrono::milliseconds kTimerGrid{5};
// How long the connection check of a new client waits for its PING.
constexpr std::chrono::milliseconds kPingCheckTimeout{2000};

// A positive decimal variable, else `fallback` (a bad value is logged).
std::int64_t PositiveEnv(const char* name, std::int64_t fallback) {
  const std::string text = GetEnv(name);
  if (text.empty()) return fallback;
  auto [value, err] = platform::ParseInt64(text);
  if (!err.ok() || value <= 0) {
    log::Warn(name, "=", text, " is not a positive number; using ", fallback);
    return fallback;
  }
  return value;
}

// The collector's client. Its idle connections are closed before the
// collector's own limit would; read once, for every thread.
platform::http::Options CollectorClientOptions() {
  static const std::chrono::milliseconds idle(GetEnvCount(
      "VORKA_COLLECTOR_IDLE_MS", platform::http::kDefaultIdleTimeout.count(), 0, 3'600'000));
  platform::http::Options options;
  options.idle_timeout = idle;
  options.request_durations = &Metrics().collector_request_duration;
  return options;
}

platform::redis::Options StoreOptions(std::string address, std::string password,
                                      std::int64_t database) {
  platform::redis::Options options;
  options.address = std::move(address);
  options.password = std::move(password);
  options.database = database;
  // Read once: every thread's clients share it, and a bad value is told once.
  static const std::chrono::milliseconds timeout(
      PositiveEnv("VORKA_STORE_TIMEOUT_MS", options.command_timeout.count()));
  options.command_timeout = timeout;
  return options;
}

// The local store's client: its commands are observed by name.
platform::redis::Options LocalStoreOptions(const RedisConfig& store) {
  platform::redis::Options options = StoreOptions(store.Url, store.Password, store.Index);
  options.command_durations = &LocalStoreCommandDurations();
  options.tls = store.TlsContext;
  return options;
}

}  // namespace

Core::Core(boost::asio::any_io_executor executor)
    : Executor(std::move(executor)),
      HttpCli(platform::http::Client::Create(Executor, CollectorClientOptions())),
      Store(std::make_unique<CandleStore>(*this)),
      Timers(std::make_unique<platform::GridTimer>(Executor, kTimerGrid)) {}

Core::~Core() = default;

boost::asio::awaitable<platform::Error> Core::Init(const std::vector<std::string>& config_files) {
  Env = GetEnv("APP_ENV");
  log::Info("当前环境: ", Env);
  log::Info("gitBranch: ", GetEnv("gitBranchName"));
  log::Info("gitCommitID: ", GetEnv("gitCommitID"));

  auto [cfg, cfg_err] = MyConfig().Init(config_files);
  Cfg = std::make_shared<MyConfig>(std::move(cfg));
  co_return cfg_err;
}

boost::asio::awaitable<platform::Error> Core::ConnectLocalStore() {
  if (Cfg && Cfg->RedisConf) {
    if (auto err = LoadStoreTls(*Cfg->RedisConf); !err.ok()) co_return err;
  }
  RedisLocalCli = (co_await GetRedisLocalCli()).first;
  CreateShippingAndSeries();
  co_return platform::Error();
}

void Core::InitFrom(const Core& first) {
  Env = first.Env;
  Cfg = first.Cfg;  // read only from here on
  ShippingPace = first.ShippingPace;
  ShippingSilence = first.ShippingSilence;
  // Checked once, by the first shard.
  RedisLocalCli = platform::redis::Client::Create(Executor, LocalStoreOptions(LocalStore()));
  CreateShippingAndSeries();
}

void Core::CreateShippingAndSeries() {
  Shipments =
      std::make_unique<ShipQueue>(Executor, ShipQueueBound(AllShards ? AllShards->workers() : 1));
  Mu = std::make_unique<platform::KeyedMutex>();
  PlateMap.clear();
}

void Core::CreateWorkQueues(std::size_t shards) {
  CandlesProcessChan = std::make_unique<Queue<Candle>>(Executor, 0);
  MaXProcessChan = std::make_unique<Queue<MaX>>(Executor, 0);
  RsiProcessChan = std::make_unique<Queue<Rsi>>(Executor, 0);
  StockRsiProcessChan = std::make_unique<Queue<StockRsi>>(Executor, 0);
  TickerInforocessChan = std::make_unique<Queue<TickerInfo>>(Executor, 0);
  MakeMaXsChan = std::make_unique<Queue<Candle>>(Executor, 0);
  // A cap holds for the process: each shard waits at its part of it.
  const auto part = [&](const char* name, std::int64_t fallback, std::size_t& cap) {
    cap = static_cast<std::size_t>(PositiveEnv(name, fallback));
    return std::make_unique<platform::WorkLimit>(Executor, (cap + shards - 1) / shards);
  };
  CandlesInProcess = part("VORKA_MAX_CANDLES_IN_PROCESS", kDefaultCandlesInProcess, Caps.candles);
  MaXsInProcess = part("VORKA_MAX_MAXES_IN_PROCESS", kDefaultMaXsInProcess, Caps.maxes);
  TickersInProcess = part("VORKA_MAX_TICKERS_IN_PROCESS", kDefaultTickersInProcess, Caps.tickers);
}

void Core::StopTakingMessages() {
  Stopping = true;
  for (const auto& subscriber : Subscribers) subscriber->Close();
}

RedisConfig Core::LocalStore() const {
  // Without a loaded file the settings are empty: the client's defaults apply.
  return Cfg && Cfg->RedisConf ? *Cfg->RedisConf : RedisConfig{};
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::GetRedisLocalCli() {
  const RedisConfig store = LocalStore();
  co_return co_await CheckedClient(LocalStoreOptions(store), StoreIdentity(store));
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::GetRedisCliFromConf(
    const RedisConfig& store) {
  platform::redis::Options options = StoreOptions(store.Url, store.Password, store.Index);
  options.tls = store.TlsContext;
  co_return co_await CheckedClient(std::move(options), StoreIdentity(store));
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::CheckedClient(
    platform::redis::Options options, std::string identity) {
  const std::string address = options.address;
  const std::int64_t database = options.database;
  auto client = platform::redis::Client::Create(Executor, options);
  // The check has a client of its own with a short time limit: the client
  // handed back keeps dialling a store that is down until each command's
  // limit, which would hold up start-up.
  options.command_timeout = std::min(options.command_timeout, kPingCheckTimeout);
  options.command_durations = nullptr;  // a check, as the client's own health PINGs are
  auto probe = platform::redis::Client::Create(Executor, std::move(options));
  auto [pong, err] = co_await probe->Ping();
  probe->Close();
  if (!err.ok() || pong != "PONG") {
    if (err.ok()) err = platform::Error("unexpected PING reply: " + pong);
    log::Error("redis状态不可用:", address, database, err, " (", identity, ")");
  }
  co_return std::pair{client, platform::Error()};
}

std::pair<std::vector<std::shared_ptr<RedisConfig>>, platform::Error> GetRemoteRedisConfigList() {
  std::vector<std::shared_ptr<RedisConfig>> list;
  for (const auto& name : utils::Split(GetEnv("VORKA_UPSTREAM_REDIS_LIST"), '|')) {
    if (name.empty()) continue;
    const std::string prefix = "VORKA_UPSTREAM_REDIS_" + name;
    const std::string url_var = prefix + "_URL";
    const std::string index_var = prefix + "_INDEX";
    const std::string url = GetEnv(url_var.c_str());
    const std::string index_text = GetEnv(index_var.c_str());
    if (url.empty() || index_text.empty()) {
      return {list, platform::Error("remote redis config err:" + url_var + "," + url + "," +
                                    index_var + "," + index_text)};
    }
    auto [index, err] = platform::ParseInt64(index_text);
    if (!err.ok()) return {list, err};
    list.push_back(std::make_shared<RedisConfig>(RedisConfig{
        url, GetEnv((prefix + "_PASSWORD").c_str()), index, name, StoreTlsFromEnv(prefix)}));
  }
  return {list, platform::Error()};
}

}  // namespace core
