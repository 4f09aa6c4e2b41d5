#pragma once

// The order shared by the sample lists (CandleList, MaXList).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {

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

}  // namespace core
