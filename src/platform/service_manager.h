#pragma once

#include <chrono>

namespace platform::service_manager {

// Tells the service manager that started the process a state change in its
// notify protocol ("READY=1", "WATCHDOG=1", "STOPPING=1"). Nothing happens
// when none asked for it (NOTIFY_SOCKET unset), nor when it cannot be reached.
void Notify(const char* state);

// How often the manager wants to hear "WATCHDOG=1" (half of its watchdog
// period, WATCHDOG_USEC), or zero when it does not watch this process.
std::chrono::microseconds WatchdogInterval();

}  // namespace platform::service_manager
