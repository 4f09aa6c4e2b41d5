#include "core/core.h"

#include "core/env.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "utils/text.h"

namespace core {
namespace log = platform::log;

Core::Core(boost::asio::any_io_executor executor)
    : Executor(std::move(executor)), HttpCli(platform::http::Client::Create(Executor)) {}

boost::asio::awaitable<platform::Error> Core::Init(const std::vector<std::string>& config_files) {
  Env = GetEnv("APP_ENV");
  log::Info("当前环境: ", Env);
  log::Info("gitBranch: ", GetEnv("gitBranchName"));
  log::Info("gitCommitID: ", GetEnv("gitCommitID"));

  auto [cfg, cfg_err] = MyConfig().Init(config_files);
  Cfg = std::make_shared<MyConfig>(std::move(cfg));

  RedisLocalCli = (co_await GetRedisLocalCli()).first;

  WriteLogChan = std::make_unique<Queue<WriteLog>>(Executor, 0);
  Mu = std::make_unique<platform::KeyedMutex>();
  PlateMap.clear();
  co_return cfg_err;
}

void Core::CreateWorkQueues() {
  CandlesProcessChan = std::make_unique<Queue<Candle>>(Executor, 0);
  MaXProcessChan = std::make_unique<Queue<MaX>>(Executor, 0);
  RsiProcessChan = std::make_unique<Queue<Rsi>>(Executor, 0);
  StockRsiProcessChan = std::make_unique<Queue<StockRsi>>(Executor, 0);
  TickerInforocessChan = std::make_unique<Queue<TickerInfo>>(Executor, 0);
  MakeMaXsChan = std::make_unique<Queue<Candle>>(Executor, 0);
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::GetRedisLocalCli() {
  // Without a loaded file the settings are empty: the client's defaults apply.
  RedisConfig conf = Cfg && Cfg->RedisConf ? *Cfg->RedisConf : RedisConfig{};
  if (auto url = GetEnv("REDIS_URL"); !url.empty()) conf.Url = url;
  co_return co_await GetRedisCliFromConf(conf.Url, conf.Password, conf.Index);
}

boost::asio::awaitable<std::pair<RedisClient, platform::Error>> Core::GetRedisCliFromConf(
    std::string address, std::string password, std::int64_t database) {
  platform::redis::Options options;
  options.address = address;
  options.password = std::move(password);
  options.database = database;
  auto client = platform::redis::Client::Create(Executor, std::move(options));
  auto [pong, err] = co_await client->Ping();
  if (!err.ok() || pong != "PONG") {
    if (err.ok()) err = platform::Error("unexpected PING reply: " + pong);
    log::Error("redis状态不可用:", address, database, err);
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
        RedisConfig{url, GetEnv((prefix + "_PASSWORD").c_str()), index}));
  }
  return {list, platform::Error()};
}

}  // namespace core
