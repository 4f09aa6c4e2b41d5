#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace platform::service_manager {

void Notify(const char* state) {
  // The environment is kept: the watchdog and the stop notify again later.
  (void)sd_notify(0, state);
}

std::chrono::microseconds WatchdogInterval() {
  std::uint64_t period = 0;
  // Also checks WATCHDOG_PID, so that a child started with this environment keeps quiet.
  if (sd_watchdog_enabled(0, &period) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(period / 2);
}

}  // namespace platform::service_manager
