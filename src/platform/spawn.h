#pragma once

#include <exception>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/log/log.h"

namespace platform {

// Starts a task that nobody waits for. An exception ends only that task: it is
// logged at error level and never reaches the event loop.
inline void Spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::Error("task ended by exception: ", e.what());
    } catch (...) {
      log::Error("task ended by unknown exception");
    }
  });
}

}  // namespace platform
