/*
 * Prepares TLS for a store in two steps. StoreTlsFromEnv settles the settings by laying variables
 * over a base, without touching any certificate file; LoadStoreTls later turns the settled
 * settings into the context kept in the store. TLS being off is carried between them as an absent
 * Tls, which the second step accepts as success.
 */
#include "settings/store_tls.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/redis/options.h"
#include "platform/redis/tls.h"
#include "settings/env.h"

namespace core {
namespace {

namespace log = platform::log;

// `value` replaced by the variable `name` when that is "true" or "false".
void ReadSwitch(const std::string& name, bool& value) {
  const std::string text = GetEnv(name.c_str());
  if (text.empty()) return;
  if (text == "true" || text == "false") {
    value = text == "true";
    return;
  }
  log::Warn(name, "=", text, " is neither true nor false; using ", value ? "true" : "false");
}

// An empty variable cannot clear a value: the one from the base stays.
void ReadText(const std::string& name, std::string& value) {
  if (std::string text = GetEnv(name.c_str()); !text.empty()) value = std::move(text);
}

}  // namespace

std::optional<platform::redis::TlsSettings> StoreTlsFromEnv(const std::string& prefix, bool on,
                                                            platform::redis::TlsSettings base) {
  const std::string tls = prefix + "_TLS";
  // Works both ways: "false" turns off TLS that the file asks for, and the remaining variables are
  // then not read.
  ReadSwitch(tls, on);
  if (!on) return std::nullopt;
  ReadText(tls + "_CA", base.ca_file);
  ReadText(tls + "_CERT", base.cert_file);
  ReadText(tls + "_KEY", base.key_file);
  ReadText(tls + "_SERVER_NAME", base.server_name);
  ReadSwitch(tls + "_VERIFY", base.verify);
  return base;
}

platform::Error LoadStoreTls(RedisConfig& store) {
  if (!store.Tls) return platform::Error();
  // A copy, so that the host filled in as server name goes into the context only and store.Tls
  // keeps what was configured.
  platform::redis::TlsSettings settings = *store.Tls;
  if (settings.server_name.empty()) {
    settings.server_name = platform::redis::ParseAddress(store.Url).host;
  }
  auto [context, err] = platform::redis::TlsContext::Create(std::move(settings));
  // On failure store.TlsContext keeps its earlier value.
  if (!err.ok()) return platform::Error(StoreIdentity(store) + ": " + err.message());
  // Read from store.Tls because `settings` has been moved from.
  if (!store.Tls->verify) {
    log::Warn("TLS certificate verification is off for the ", StoreIdentity(store),
              ": any server can pose as it");
  }
  store.TlsContext = std::move(context);
  return platform::Error();
}

}  // namespace core
