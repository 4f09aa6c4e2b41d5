#pragma once

#include <chrono>
#include <functional>

namespace platform {

// Takes SIGINT and SIGTERM away from the calling thread and so from every
// thread it starts later: call it first thing in main, before any thread.
void BlockStopSignals();

using StopHandler = std::function<void(int signal, std::chrono::steady_clock::time_point deadline)>;

// Starts a thread that waits for SIGINT or SIGTERM. At the first one it calls
// on_stop(signal, deadline) there, `timeout` after the signal, and ends the
// process with status 0 at that deadline, whatever the other threads are
// doing (one held up by a full pipe, say); a second signal ends the process
// at once, as that signal's default action does. on_stop must not block: it
// hands the stop to the loop. False when no thread could be started: the
// calling thread then takes the signals again, with their default action.
bool WatchStopSignals(std::chrono::steady_clock::duration timeout, StopHandler on_stop);

// "SIGINT" or "SIGTERM".
const char* StopSignalName(int signal);

}  // namespace platform
