#include "runtime/core.h"

#include <algorithm>

#include "metrics/service_metrics.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "platform/redis/subscriber.h"
#include "runtime/shards.h"
#include "settings/env.h"
#include "settings/store_tls.h"
#include "store/candle_store.h"
#include "utils/text.h"

namespace core {
namespace log = platform::log;

namespace {

// Waits end on this grid: late by less than it, and in batches.
constexpr std::chrono::milliseconds kTimerGrid{5};
// How long the connection check of a new client waits for its PING.
constexpr std::chrono::milliseconds kPingCheckTimeout{2000};

platform::redis::Options StoreOptions(const RedisConfig& store) {
  platform::redis::Options options;
  options.address = store.Url;
  options.username = store.Username;
  options.password = store.Password;
  options.database = store.Index;
  options.tls = store.TlsContext;
  // Read once: every thread's clients share it, and a bad value is told once.
  static const std::chrono::milliseconds timeout(
      GetEnvPositive("VORKA_STORE_TIMEOUT_MS", options.command_timeout.count()));
  options.command_timeout = timeout;
  return options;
}

// The local store's client: its commands are observed by name.
platform::redis::Options LocalStoreOptions(const RedisConfig& store) {
  platform::redis::Options options = StoreOptions(store);
  options.command_durations = &LocalStoreCommandDurations();
  options.cluster = store.Cluster;
  options.cluster_seeds = store.ClusterSeeds;
  return options;
}

}  // namespace

Core::Core(boost::asio::any_io_executor executor)
    : Executor(std::move(executor)),
      Store(std::make_unique<CandleStore>(RedisLocalCli, Cfg)),
      Timers(std::make_unique<platform::GridTimer>(Executor, kTimerGrid)),
      queues_(Executor),
      series_(*Store, *Cfg),
      shipping_(Executor) {}

Core::~Core() = default;

boost::asio::awaitable<platform::Error> Core::Init(const std::vector<std::string>& config_files) {
  Env = GetEnv("APP_ENV");
  log::Info("当前环境: ", Env);
  log::Info("gitBranch: ", GetEnv("gitBranchName"));
  log::Info("gitCommitID: ", GetEnv("gitCommitID"));

  auto [cfg, cfg_err] = MyConfig().Init(config_files);
  *Cfg = std::move(cfg);
  co_return cfg_err;
}

boost::asio::awaitable<platform::Error> Core::ConnectLocalStore() {
  if (Cfg && Cfg->RedisConf) {
    if (auto err = LoadStoreTls(*Cfg->RedisConf); !err.ok()) co_return err;
  }
  RedisLocalCli = (co_await GetRedisLocalCli()).first;
  OpenShipping();
  co_return platform::Error();
}

void Core::InitFrom(const Core& first) {
  Env = first.Env;
  // A copy, read only from here on: this shard's parts refer to their own.
  *Cfg = *first.Cfg;
  shipping_.ShareWith(first.shipping_);
  // Checked once, by the first shard.
  RedisLocalCli = platform::redis::Client::Create(Executor, LocalStoreOptions(LocalStore()));
  OpenShipping();
}

void Core::OpenShipping() { shipping_.Open(AllShards ? AllShards->workers() : 1); }

void Core::CreateWorkQueues(std::size_t shards) { queues_.Create(shards); }

void Core::StopTakingMessages() {
  Stopping = true;
  for (const auto& subscriber : Subscribers) subscriber->Close();
}

RedisConfig Core::LocalStore() const {
  // Without a loaded file the settings are empty: the client's defaults apply.
  return Cfg->RedisConf ? *Cfg->RedisConf : RedisConfig{};
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::GetRedisLocalCli() {
  const RedisConfig store = LocalStore();
  co_return co_await CheckedClient(LocalStoreOptions(store), StoreIdentity(store));
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::GetRedisCliFromConf(
    const RedisConfig& store) {
  co_return co_await CheckedClient(StoreOptions(store), StoreIdentity(store));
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
    list.push_back(std::make_shared<RedisConfig>(
        RedisConfig{url, GetEnv((prefix + "_PASSWORD").c_str()), index, name,
                    GetEnv((prefix + "_USERNAME").c_str()), StoreTlsFromEnv(prefix)}));
  }
  return {list, platform::Error()};
}

}  // namespace core
