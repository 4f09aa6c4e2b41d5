#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async_mutex.h"

namespace platform {

// One AsyncMutex per key, for coroutines on one io_context: holders of one key
// take turns in arrival order, holders of different keys run side by side. A
// key's mutex lives only while someone holds or waits for it, so the set is as
// large as the keys in use and no larger.
class KeyedMutex {
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : mu(ex) {}
    AsyncMutex mu;
    std::size_t users = 0;  // the holder and the waiters
  };
  using Iterator = std::map<std::string, Entry>::iterator;

 public:
  explicit KeyedMutex(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}

  // Owning the mutex of one key; released on destruction.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      it_->second.mu.Unlock();
      owner_->Leave(it_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Iterator it) : owner_(owner), it_(it) {}
    KeyedMutex* owner_;
    Iterator it_;
  };

  // Resumes once the caller owns the mutex of `key`.
  boost::asio::awaitable<Guard> Lock(std::string key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.try_emplace(std::move(key), executor_).first;
    ++it->second.users;
    try {
      co_await it->second.mu.Lock();
    } catch (...) {
      Leave(it);  // a wait cut short: this caller neither holds nor waits any more
      throw;
    }
    co_return Guard(this, it);
  }

  // Keys held or waited for now.
  std::size_t size() const { return entries_.size(); }

 private:
  void Leave(Iterator it) {
    if (--it->second.users == 0) entries_.erase(it);
  }

  boost::asio::any_io_executor executor_;
  std::map<std::string, Entry> entries_;  // nodes stay put while others come and go
};

}  // namespace platform
