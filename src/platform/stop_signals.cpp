#include "platform/stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as `signal` does by default: the status shows that no
// orderly stop took place.
[[noreturn]] void DieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void Watch(std::chrono::steady_clock::duration timeout, const StopHandler& on_stop) {
  const sigset_t set = StopSet();
  int first = -1;
  while (first < 0) first = sigwaitinfo(&set, nullptr);  // EINTR: wait on
  const auto until = std::chrono::steady_clock::now() + timeout;
  on_stop(first, until);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const int second = sigtimedwait(&set, nullptr, &wait);
    if (second > 0) DieBy(second);
    if (errno == EAGAIN) break;
  }
  // The loop did not finish its stop in time: it is held up, or still at
  // work that the deadline cuts short.
  ::_exit(0);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WatchStopSignals(std::chrono::steady_clock::duration timeout, StopHandler on_stop) {
  try {
    std::thread([timeout, on_stop = std::move(on_stop)] { Watch(timeout, on_stop); }).detach();
    return true;
  } catch (const std::system_error&) {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
}

const char* StopSignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace platform
