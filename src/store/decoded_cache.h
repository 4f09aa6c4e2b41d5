#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "records/candle.h"
#include "records/max.h"

namespace core {

// Records decoded from store values, by key with the text each came from: a
// read finding a key that still holds that text takes the record instead of
// decoding it again, as successive reads of one series find nearly every value
// unchanged. Bounded: a young and an old generation of at most half the
// capacity each; when the young one is full the old one is dropped and the
// young one takes its place, and an entry found in the old one moves back. Only
// values that decoded without a fault are kept, so a faulty value gives its
// warnings at every read. The records are shared and must not be changed.
class DecodedCache {
 public:
  explicit DecodedCache(std::size_t capacity) : half_(std::max<std::size_t>(capacity / 2, 1)) {}

  // The record decoded from `text` under `key`, or null.
  std::shared_ptr<Candle> FindCandle(const std::string& key, const std::string& text);
  std::shared_ptr<MaX> FindMaX(const std::string& key, const std::string& text);
  void Keep(const std::string& key, std::string text, std::shared_ptr<Candle> candle);
  void Keep(const std::string& key, std::string text, std::shared_ptr<MaX> max);
  std::size_t size() const { return young_.size() + old_.size(); }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<Candle> candle;  // one of the two
    std::shared_ptr<MaX> max;
  };
  const Entry* Find(const std::string& key, const std::string& text);
  void Put(const std::string& key, Entry entry);
  void MakeRoom();  // in the young generation, which may then replace the old one

  std::size_t half_;
  std::unordered_map<std::string, Entry> young_;
  std::unordered_map<std::string, Entry> old_;
};

}  // namespace core
