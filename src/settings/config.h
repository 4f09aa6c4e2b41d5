#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/error.h"
#include "platform/redis/tls_settings.h"

namespace platform::redis {
class TlsContext;
}

namespace core {

// Address, credentials and database of one key-value store.
struct RedisConfig {
  std::string Url;  // host:port
  std::string Password;
  std::int64_t Index = 0;
  // An upstream store's name in "VORKA_UPSTREAM_REDIS_LIST"; empty for the local store.
  std::string Name = {};
  std::string Username = {};  // an ACL user; empty: the password alone
  // Set when the store is reached over TLS (see StoreTlsFromEnv).
  std::optional<platform::redis::TlsSettings> Tls = {};
  // Made from Tls once at start-up (LoadStoreTls), shared by every connection to the store.
  std::shared_ptr<platform::redis::TlsContext> TlsContext = {};
  // The local store only: a Redis Cluster, Url its first node and these
  // ("host:port") further ones to learn its slot map from.
  bool Cluster = false;
  std::vector<std::string> ClusterSeeds = {};
};

// Which store a log line concerns, never with its password: "local store at
// 127.0.0.1:6379, database 0" or "upstream store main at 10.0.0.5:6379,
// database 0, user vorka" (the user only when one is set).
std::string StoreIdentity(const RedisConfig& store);

// Exchange endpoints; kept from the file, not used by this service.
struct ConnectConfig {
  std::string LoginSubUrl;
  std::string WsPrivateBaseUrl;
  std::string WsPublicBaseUrl;
  std::string RestBaseUrl;
};

// The configuration files tried in order; the first one that can be read is used.
inline const std::vector<std::string> kConfigFiles = {"/app/json/basicConfig.json",
                                                      "configs/basicConfig.json"};

// The files start-up reads: "VORKA_CONFIG" alone when it is set, else kConfigFiles.
std::vector<std::string> ConfigFiles();

struct MyConfig {
  std::string Env;
  // The environment's section of the configuration file; null when none.
  boost::json::value Config;
  std::vector<std::string> CandleDimentions;
  std::shared_ptr<RedisConfig> RedisConf;
  std::shared_ptr<ConnectConfig> ConnectConf;
  // The text entries of the section's "focusList", indexed by Init: every candle
  // is checked against it twice, and the document never changes after loading.
  std::shared_ptr<const std::unordered_set<std::string>> FocusIndex;

  // Loads from the environment and the first readable file of `files` (a
  // directory is not one); returns the filled copy and the error, logged as
  // "err2:", of an invalid file or of every file tried when none could be read.
  // An APP_ENV that names no section is logged with the sections there are,
  // and gives empty settings. The local store's settings are the section's
  // "redis" block, each replaced by its variable when that is set and not
  // empty: "REDIS_URL", "VORKA_LOCAL_REDIS_USERNAME",
  // "VORKA_LOCAL_REDIS_PASSWORD", "VORKA_LOCAL_REDIS_DB" (a database number
  // that does not parse is logged and the file's kept); TLS from the block's
  // "tls", "tlsCa", "tlsCert", "tlsKey", "tlsServerName" and "tlsVerify",
  // under "VORKA_LOCAL_REDIS_TLS..." (StoreTlsFromEnv); a cluster with
  // "VORKA_LOCAL_REDIS_CLUSTER=true", its further seed nodes in
  // "VORKA_LOCAL_REDIS_CLUSTER_SEEDS" (comma-separated).
  std::pair<MyConfig, platform::Error> Init(
      const std::vector<std::string>& files = ConfigFiles()) const;
};

// Typed reads of the configuration document: a missing key or a value of
// another JSON type gives the empty value.
const boost::json::value* ConfigMember(const boost::json::value& doc, std::string_view key);
std::string ConfigString(const boost::json::value& doc, std::string_view key);
// Integral JSON numbers only; a fraction, an exponent or any other type gives 0.
std::int64_t ConfigInt(const boost::json::value& doc, std::string_view key);

}  // namespace core
