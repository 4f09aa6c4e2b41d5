#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/json/value.h"

namespace core {

struct Core;

// A stored series sample (a candle or a moving average): kept under its own
// key with an expiration and entered once into its series' sorted set.
class Sample {
 public:
  virtual ~Sample() = default;

  // Stores the sample and returns its Data list (empty when never set) with the
  // error. The record is not changed; it must outlive the call.
  virtual boost::asio::awaitable<std::pair<std::vector<platform::json::Value>, platform::Error>>
  SetToKey(Core& core) const = 0;

 protected:
  Sample() = default;
  Sample(const Sample&) = default;
  Sample& operator=(const Sample&) = default;
};

// Enters `key_name` into its sorted set (store_key::SetOfSample) with score
// `tsi` unless its reference key shows that was done already; the
// reference key is renewed to `extt` in either case. Store errors are logged.
boost::asio::awaitable<void> SaveUniKey(Core& core, std::string period, std::string key_name,
                                        std::chrono::seconds extt, std::int64_t tsi);

// ZADDs `key_name` with score `tsi` to its sorted set (store_key::SetOfSample);
// logs the outcome. `period` and `extt` are not used.
boost::asio::awaitable<void> SaveToSortSet(Core& core, std::string period, std::string key_name,
                                           std::chrono::seconds extt, std::int64_t tsi);

// Bubble passes over the first `length` items, one fewer each time, leaving
// them ordered by `key`; ascending exchanges unless the earlier key is less
// (equal keys and NaN move). Never reads past the end of `items`.
// Each key is computed once (a candle's is parsed from text), not at every comparison.
template <class Item, class KeyFn>
void BubbleSortByKey(std::vector<Item>& items, std::int64_t length, bool ascending, KeyFn key) {
  if (length < 2 || items.size() < 2) return;
  std::vector<decltype(key(items.front()))> keys;
  keys.reserve(items.size());
  for (const Item& item : items) keys.push_back(key(item));
  for (; length > 0; --length) {
    for (std::size_t i = 0; i + 1 < items.size() && static_cast<std::int64_t>(i) < length - 1;
         ++i) {
      if (ascending ? !(keys[i] < keys[i + 1]) : keys[i] < keys[i + 1]) {
        std::swap(items[i], items[i + 1]);
        std::swap(keys[i], keys[i + 1]);
      }
    }
  }
}

// Log rendering of a Data list: texts bare, numbers as the logger prints them,
// "[...]" around the list and kNil when it was never set.
void AppendDataLogValue(std::string& out,
                        const std::optional<std::vector<platform::json::Value>>& data);
// One Data element rendered as inside a Data list.
void AppendDataLogValue(std::string& out, const platform::json::Value& value);

}  // namespace core
