#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/redis/tls_settings.h"
#include "settings/config.h"

namespace core {

// A store's TLS settings: `base` (the configuration file's, TLS on when `on`),
// each replaced by its variable when that is set and not empty:
// {prefix}_TLS ("true" or "false"), {prefix}_TLS_CA, {prefix}_TLS_CERT,
// {prefix}_TLS_KEY, {prefix}_TLS_SERVER_NAME and {prefix}_TLS_VERIFY ("false"
// turns verification off). nullopt while TLS is off. A switch holding another
// value is logged and left as it was.
std::optional<platform::redis::TlsSettings> StoreTlsFromEnv(const std::string& prefix,
                                                            bool on = false,
                                                            platform::redis::TlsSettings base = {});

// Makes store.TlsContext from store.Tls when that is set, reading its files
// (the server name defaults to the host of store.Url); the error names the
// store and the file. Verification turned off is logged as a warning.
platform::Error LoadStoreTls(RedisConfig& store);

}  // namespace core
