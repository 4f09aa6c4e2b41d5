#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async_mutex.h"

namespace platform {

// One AsyncMutex per key, for coroutines on one io_context: holders of
// different keys go on side by side, those of one key one after another in
// the order they asked. A key's mutex exists only while some task holds or
// waits for it, so the set is as large as the keys in use, never larger.
class KeyedMutex {
  struct Entry {
    explicit Entry(boost::asio::any_io_executor ex) : mu(std::move(ex)) {}
    AsyncMutex mu;
    std::size_t users = 0;  // the holder and the waiters
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

 public:
  // Owns one key while it lives; releasing the last use of a key drops its mutex.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_), locked_(other.locked_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (locked_) it_->second.mu.Unlock();
      if (--it_->second.users == 0) owner_->entries_.erase(it_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Entries::iterator it) : owner_(owner), it_(it) { ++it_->second.users; }

    KeyedMutex* owner_;
    Entries::iterator it_;
    bool locked_ = false;
  };

  // Resumes once the caller owns `key`.
  boost::asio::awaitable<Guard> Lock(std::string key) {
    auto it = entries_.try_emplace(std::move(key), co_await boost::asio::this_coro::executor).first;
    // Counted before waiting, so a waiter destroyed in the queue still gives its use back.
    Guard guard(this, it);
    co_await it->second.mu.Lock();
    guard.locked_ = true;
    co_return std::move(guard);
  }

  // Keys held or waited for.
  std::size_t size() const { return entries_.size(); }

 private:
  Entries entries_;
};

}  // namespace platform
