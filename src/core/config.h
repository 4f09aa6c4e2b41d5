#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/error.h"

namespace core {

// Address, password and database of one key-value store.
struct RedisConfig {
  std::string Url;  // host:port
  std::string Password;
  std::int64_t Index = 0;
};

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
  std::pair<MyConfig, platform::Error> Init(
      const std::vector<std::string>& files = kConfigFiles) const;
};

// Typed reads of the configuration document: a missing key or a value of
// another JSON type gives the empty value.
const boost::json::value* ConfigMember(const boost::json::value& doc, std::string_view key);
std::string ConfigString(const boost::json::value& doc, std::string_view key);
// Integral JSON numbers only; a fraction, an exponent or any other type gives 0.
std::int64_t ConfigInt(const boost::json::value& doc, std::string_view key);

}  // namespace core
