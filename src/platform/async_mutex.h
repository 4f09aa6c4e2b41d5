#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// A mutex for coroutines on one io_context: Lock suspends the caller instead of
// blocking the thread, so it may be held across store commands.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(ex, 1) {}

  // Resumes once the caller owns the mutex; waiters are served in arrival order.
  boost::asio::awaitable<void> Lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  }
  // Must be called by the owner exactly once per Lock.
  void Unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  // Unlocks on destruction, so every way out of the owner's scope releases the
  // mutex. Adopts a mutex the caller has just locked:
  //   co_await mu.Lock();
  //   AsyncMutex::Guard guard(mu);
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncMutex& mu) : mu_(mu) {}
    ~Guard() { mu_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AsyncMutex& mu_;
  };

 private:
  // A one-place channel: holding the place is owning the mutex.
  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace platform
