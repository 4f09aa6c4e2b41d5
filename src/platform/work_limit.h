#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/owned_count.h"

namespace platform {

// Counts items in process against a cap, for one io_context (the count may
// be read from any thread). A gate rather
// than a semaphore: the producer that can wait (a subscription) waits for room
// before it hands an item on, while items made inside the service enter at
// once, because their producers hold places themselves and would otherwise
// wait on each other. The count may so pass the cap by what those make.
class WorkLimit {
 public:
  WorkLimit(boost::asio::any_io_executor ex, std::size_t cap) : cap_(cap), room_(std::move(ex)) {}

  bool HasRoom() const { return count_.value() < cap_; }
  // Resumes once fewer than cap items are in process.
  boost::asio::awaitable<void> WaitForRoom() {
    while (!HasRoom()) {
      waiting_ = true;
      room_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await room_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  // One item enters; Leave once for each when its work is done.
  void Enter() { count_.Add(); }
  // One item enters and leaves when the last copy of the token is dropped,
  // which the tasks working on it share.
  std::shared_ptr<void> Place() {
    Enter();
    return std::shared_ptr<void>(nullptr, [this](void*) { Leave(); });
  }
  void Leave() {
    count_.Remove();
    if (waiting_ && HasRoom()) {
      waiting_ = false;
      room_.cancel();
    }
  }

  std::size_t in_process() const { return count_.value(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  OwnedCount count_;
  boost::asio::steady_timer room_;  // wakes the producer waiting for room
  bool waiting_ = false;
};

}  // namespace platform
