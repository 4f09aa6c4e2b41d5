#pragma once

#include <chrono>
#include <exception>
#include <thread>

namespace test_support {

// Polls `probe` until it holds or `timeout` passes; a probe that throws (a
// command to a server not yet up, say) counts as not yet.
template <typename Probe>
bool Eventually(Probe probe, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto holds = [&] {
    try {
      return static_cast<bool>(probe());
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return holds();
}

}  // namespace test_support
