/*
 * Splits an address into host and port text, filling in defaults for absent parts; the port is not
 * checked to be a number here.
 */
#include "platform/redis/options.h"

namespace platform::redis {

Endpoint ParseAddress(std::string_view address) {
  constexpr std::string_view kDefaultPort = "6379";
  if (address.empty()) return {"127.0.0.1", std::string(kDefaultPort)};
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close != std::string_view::npos) {
      std::string host(address.substr(1, close - 1));
      auto rest = address.substr(close + 1);
      // "[::1]:6380" gives "::1" and "6380"; "[::1]" and "[::1]:" leave no port text and fall
      // through to the default.
      if (rest.size() > 1 && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, std::string(kDefaultPort)};
    }
  }
  const auto colon = address.rfind(':');
  // More than one colon without brackets: a bare IPv6 host.
  if (colon == std::string_view::npos || address.find(':') != colon) {
    return {std::string(address), std::string(kDefaultPort)};
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  // ":6380" means port 6380 on the local host.
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = kDefaultPort;
  return {host, port};
}

}  // namespace platform::redis
