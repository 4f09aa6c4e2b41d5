#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/log/log.h"

namespace platform {

namespace detail {
inline std::atomic<std::size_t> g_tasks_in_flight{0};

inline void LogFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Error("task ended by exception: ", e.what());
  } catch (...) {
    log::Error("task ended by unknown exception");
  }
}
}  // namespace detail

// Tasks started by Spawn that have not ended yet, in the whole process: a
// stop waits for them. The count rises before the task is handed to its
// executor, so work handed from one task to a new one is never uncounted.
inline std::size_t TasksInFlight() {
  return detail::g_tasks_in_flight.load(std::memory_order_acquire);
}

// Starts a task that nobody waits for. An exception ends only that task: it is
// logged at error level and never reaches the event loop.
inline void Spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
  detail::g_tasks_in_flight.fetch_add(1, std::memory_order_relaxed);
  try {
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
      detail::LogFailure(failure);
      detail::g_tasks_in_flight.fetch_sub(1, std::memory_order_release);
    });
  } catch (...) {
    detail::g_tasks_in_flight.fetch_sub(1, std::memory_order_release);
    throw;
  }
}

// As Spawn, for a task that is no work a stop could wait for: a loop that
// runs as long as the process (a consumer of a work queue, say) or a probe.
inline void SpawnLoop(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task),
                        [](std::exception_ptr failure) { detail::LogFailure(failure); });
}

}  // namespace platform
