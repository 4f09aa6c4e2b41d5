/*
 * Builds the service's configuration from a JSON file and the environment. MyConfig::Init drives
 * it: the first readable file is parsed, the section APP_ENV names is copied out, and the store,
 * endpoint and focus settings are derived from that copy, with environment variables overriding
 * the local store's values. The typed lookups turn a missing or mistyped member into an empty
 * value, so these steps run unchanged on a null section. An unreadable file, invalid JSON or a
 * document that is not an object ends Init with an error.
 */
#include "settings/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "platform/redis/options.h"
#include "settings/env.h"
#include "settings/store_tls.h"
#include "utils/text.h"

namespace core {
namespace {

namespace log = platform::log;

// A member of the document, or a null value (whose lookups all read empty) when missing.
const boost::json::value& ConfigBlock(const boost::json::value& doc, std::string_view key) {
  // Static because the function returns a reference: the null value has to outlive the call.
  static const boost::json::value kNull;
  const auto* member = ConfigMember(doc, key);
  return member ? *member : kNull;
}

// The whole file, or the error naming the path and the cause. A directory in
// its place (what a container runtime leaves for a missing bind-mounted file)
// opens but fails to read with "Is a directory", so it counts as unreadable.
std::pair<std::string, platform::Error> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", platform::Error("open " + path + ": " + std::strerror(errno))};
  std::string content;
  char buf[1 << 16];
  while (true) {
    // A read may return fewer bytes than asked for, so only a result of 0 ends the file; a call
    // interrupted by a signal (EINTR) is repeated. An empty file counts as read, with empty
    // content.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno.
      const int cause = errno;
      ::close(fd);
      return {"", platform::Error("read " + path + ": " + std::strerror(cause))};
    }
  }
  ::close(fd);
  return {content, platform::Error()};
}

// The TLS settings of the file's "redis" block, and whether its "tls" is true.
std::pair<bool, platform::redis::TlsSettings> FileTls(const boost::json::value& redis_block) {
  // Only a JSON boolean counts: "tls": "true", written as a string, gives the fallback.
  // Verification therefore stays on unless the file holds a literal false.
  const auto flag = [&](std::string_view key, bool fallback) {
    const auto* member = ConfigMember(redis_block, key);
    return member && member->is_bool() ? member->get_bool() : fallback;
  };
  platform::redis::TlsSettings tls;
  tls.ca_file = ConfigString(redis_block, "tlsCa");
  tls.cert_file = ConfigString(redis_block, "tlsCert");
  tls.key_file = ConfigString(redis_block, "tlsKey");
  tls.server_name = ConfigString(redis_block, "tlsServerName");
  tls.verify = flag("tlsVerify", true);
  return {flag("tls", false), std::move(tls)};
}

// The local store's settings: the file's block, then the environment over it.
RedisConfig LocalStoreConfig(const boost::json::value& redis_block) {
  // Filled by position, so the order has to follow RedisConfig's members: Url, Password, Index.
  // Swapping the two strings would still compile.
  RedisConfig conf{
      ConfigString(redis_block, "url"),
      ConfigString(redis_block, "password"),
      ConfigInt(redis_block, "index"),
  };
  if (auto url = GetEnv("REDIS_URL"); !url.empty()) conf.Url = std::move(url);
  conf.Username = ConfigString(redis_block, "username");
  if (auto username = GetEnv("VORKA_LOCAL_REDIS_USERNAME"); !username.empty()) {
    conf.Username = std::move(username);
  }
  if (auto password = GetEnv("VORKA_LOCAL_REDIS_PASSWORD"); !password.empty()) {
    conf.Password = std::move(password);
  }
  if (const std::string db = GetEnv("VORKA_LOCAL_REDIS_DB"); !db.empty()) {
    const auto [index, err] = platform::ParseInt64(db);
    // "3" replaces the file's index; "-1" parses but is refused like text that is no number, and
    // the file's index stays.
    if (err.ok() && index >= 0) {
      conf.Index = index;
    } else {
      log::Warn("VORKA_LOCAL_REDIS_DB=", db,
                " is not a database number (a whole number from 0); using the configuration "
                "file's ",
                conf.Index);
    }
  }
  // The file's TLS settings are passed on even when its "tls" is off, since the environment can
  // still switch TLS on and then uses them as its base.
  auto [tls_on, tls] = FileTls(redis_block);
  conf.Tls = StoreTlsFromEnv("VORKA_LOCAL_REDIS", tls_on, std::move(tls));
  conf.Cluster = SwitchOn("VORKA_LOCAL_REDIS_CLUSTER");
  for (std::string& seed : utils::Split(GetEnv("VORKA_LOCAL_REDIS_CLUSTER_SEEDS"), ',')) {
    // Empty entries are skipped, so an unset variable or a trailing comma adds no seed.
    if (!seed.empty()) conf.ClusterSeeds.push_back(std::move(seed));
  }
  return conf;
}

// "demoEnv, e2eEnv": the sections of the document, in the file's order.
std::string SectionNames(const boost::json::object& document) {
  std::string names;
  for (const auto& member : document) {
    if (!names.empty()) names += ", ";
    names += member.key();
  }
  return names.empty() ? "none" : names;
}

}  // namespace

// An IPv6 host is recognised by its colon and put in brackets to keep it apart from the port: host
// ::1 with port 6379 reads "[::1]:6379".
std::string StoreIdentity(const RedisConfig& store) {
  const auto endpoint = platform::redis::ParseAddress(store.Url);
  const std::string host =
      endpoint.host.find(':') == std::string::npos ? endpoint.host : "[" + endpoint.host + "]";
  const std::string which = store.Name.empty() ? "local store" : "upstream store " + store.Name;
  std::string identity =
      which + " at " + host + ":" + endpoint.port + ", database " + std::to_string(store.Index);
  if (!store.Username.empty()) identity += ", user " + store.Username;
  return identity;
}

std::vector<std::string> ConfigFiles() {
  // A path set here stands alone: when it cannot be read, Init does not fall back to kConfigFiles.
  if (auto path = GetEnv("VORKA_CONFIG"); !path.empty()) return {std::move(path)};
  return kConfigFiles;
}

// Returns a pointer into `doc`, valid only while that value lives unchanged. Anything but an
// object, null included, has no members, which lets lookups be chained without checking each
// level.
const boost::json::value* ConfigMember(const boost::json::value& doc, std::string_view key) {
  const auto* object = doc.if_object();
  if (!object) return nullptr;
  return object->if_contains(key);
}

std::string ConfigString(const boost::json::value& doc, std::string_view key) {
  const auto* member = ConfigMember(doc, key);
  if (!member || !member->is_string()) return "";
  return std::string(member->get_string());
}

std::int64_t ConfigInt(const boost::json::value& doc, std::string_view key) {
  const auto* member = ConfigMember(doc, key);
  if (!member) return 0;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds are
  // looked at. 9223372036854775808, one past the signed maximum, gives 0.
  if (const auto* i = member->if_int64()) return *i;
  if (const auto* u = member->if_uint64()) {
    // Beyond the signed range the number is not a usable database number.
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(*u)
               : 0;
  }
  return 0;
}

// Works on a copy and leaves this object untouched. The candle periods are set before any file is
// read, so a failed load returns them too, while Env and the settings derived from the section are
// filled in only after a successful parse.
std::pair<MyConfig, platform::Error> MyConfig::Init(const std::vector<std::string>& files) const {
  MyConfig cfg = *this;
  const std::string env = GetEnv("APP_ENV");
  cfg.CandleDimentions = utils::Split(GetEnv("KELPO_CANDLESDIMENTIONS"), '|');

  std::string content;
  // Stays in place when `files` is empty, so that case ends as an error too.
  platform::Error read_err("no configuration file given");
  std::string causes;  // of every file tried, so that the first one's is not lost
  for (const auto& path : files) {
    std::tie(content, read_err) = ReadWholeFile(path);
    // The first file that can be read is final: if its content does not parse, later files are not
    // tried. Causes collected before it are then not logged.
    if (read_err.ok()) break;
    causes += (causes.empty() ? "" : "; ") + read_err.message();
  }
  if (!read_err.ok()) {
    // When every file failed, the error becomes all causes joined with "; " instead of the last
    // one alone.
    if (!causes.empty()) read_err = platform::Error(causes);
    log::Error("err2:", read_err);
    return {cfg, read_err};
  }

  boost::json::value document;
  platform::Error parse_err = platform::json::Parse(content, document);
  // Sections are named members: an array or a scalar holds none of them.
  if (parse_err.ok() && !document.is_object()) {
    parse_err = platform::Error("the configuration is not a JSON object of sections");
  }
  if (!parse_err.ok()) {
    log::Error("err2:", parse_err);
    cfg.Config = nullptr;
    return {cfg, parse_err};
  }

  cfg.Env = env;
  const auto* section = ConfigMember(document, env);
  // A copy, because `document` ends with this function while cfg is returned.
  cfg.Config = section ? *section : boost::json::value();
  if (!section) {
    // Every candle would then be dropped without a word.
    log::Warn("APP_ENV \"", env, "\" names no section of the configuration file; its sections: ",
              SectionNames(document.get_object()));
  }

  // Without a section or a "redis" block every file value reads as empty, but the environment
  // variables still apply.
  cfg.RedisConf = std::make_shared<RedisConfig>(LocalStoreConfig(ConfigBlock(cfg.Config, "redis")));

  const auto& connect_block = ConfigBlock(cfg.Config, "connect");
  // Four strings filled by position: their order has to match ConnectConfig's members.
  cfg.ConnectConf = std::make_shared<ConnectConfig>(ConnectConfig{
      ConfigString(connect_block, "loginSubUrl"),
      ConfigString(connect_block, "wsPrivateBaseUrl"),
      ConfigString(connect_block, "wsPublicBaseUrl"),
      ConfigString(connect_block, "restBaseUrl"),
  });
  auto focus = std::make_shared<std::unordered_set<std::string>>();
  // A missing or mistyped list gives an empty set, not a null pointer, and entries that are not
  // strings are skipped.
  if (const auto* list = ConfigMember(cfg.Config, "focusList"); list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (const auto* id = item.if_string()) focus->emplace(*id);
    }
  }
  cfg.FocusIndex = std::move(focus);
  return {cfg, platform::Error()};
}

}  // namespace core
