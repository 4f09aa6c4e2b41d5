#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/sleep.h"

namespace test_support {

inline constexpr std::chrono::milliseconds kRunDeadline = std::chrono::seconds(30);

namespace detail {

// Runs `io` until `*done` or the deadline; throws on the deadline so that a
// hung test fails instead of hanging. Other work (connection loops) may stay.
inline void RunUntil(boost::asio::io_context& io, const bool& done,
                     std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  io.restart();
  while (!done) {
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("coroutine did not finish within the deadline");
    }
    if (io.run_one_until(until) == 0 && io.stopped() && !done) {
      throw std::runtime_error("coroutine is stuck: nothing left to run on the io_context");
    }
  }
}

}  // namespace detail

// Runs `task` on `io` (on this thread) until it finishes and returns its result;
// rethrows what it threw.
template <typename T>
T RunAsync(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::milliseconds deadline = kRunDeadline) {
  // Shared: after a deadline the completion may still run in a later call.
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error, T value) {
    outcome->error = error;
    if (!error) outcome->value.emplace(std::move(value));
    outcome->done = true;
  });
  detail::RunUntil(io, outcome->done, deadline);
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->value);
}

inline void RunAsync(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                     std::chrono::milliseconds deadline = kRunDeadline) {
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error) {
    outcome->error = error;
    outcome->done = true;
  });
  detail::RunUntil(io, outcome->done, deadline);
  if (outcome->error) std::rethrow_exception(outcome->error);
}

// Runs all `tasks` concurrently until every one has finished; rethrows the
// first exception.
inline void RunAllAsync(boost::asio::io_context& io,
                        std::vector<boost::asio::awaitable<void>> tasks,
                        std::chrono::milliseconds deadline = kRunDeadline) {
  struct Outcome {
    std::size_t left = 0;
    bool done = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  outcome->left = tasks.size();
  outcome->done = tasks.empty();
  for (auto& task : tasks) {
    boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error) {
      if (error && !outcome->error) outcome->error = error;
      if (--outcome->left == 0) outcome->done = true;
    });
  }
  detail::RunUntil(io, outcome->done, deadline);
  if (outcome->error) std::rethrow_exception(outcome->error);
}

// The same for a fixed set of tasks: RunAllAsync(io, Publish(...), Consume(...)).
template <typename... Tasks>
requires(sizeof...(Tasks) > 0 && (std::same_as<Tasks, boost::asio::awaitable<void>> &&
                                  ...)) void RunAllAsync(boost::asio::io_context& io,
                                                         Tasks... tasks) {
  std::vector<boost::asio::awaitable<void>> list;
  list.reserve(sizeof...(Tasks));
  (list.push_back(std::move(tasks)), ...);
  RunAllAsync(io, std::move(list));
}

using platform::SleepFor;

}  // namespace test_support
