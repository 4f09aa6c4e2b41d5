/*
 * Keeps decoded records in two hash maps and ages them without bookkeeping per entry. Find answers
 * from the young map, or else moves a matching entry over from the old one, and Put writes to the
 * young map. Both call MakeRoom before adding an entry.
 */
#include "store/decoded_cache.h"

namespace core {

const DecodedCache::Entry* DecodedCache::Find(const std::string& key, const std::string& text) {
  if (auto it = young_.find(key); it != young_.end()) {
    return it->second.text == text ? &it->second : nullptr;
  }
  auto it = old_.find(key);
  if (it == old_.end() || it->second.text != text) return nullptr;
  // Taken out before MakeRoom, which may overwrite old_ and would destroy the entry with it.
  auto node = old_.extract(it);
  MakeRoom();
  return &young_.insert(std::move(node)).position->second;
}

void DecodedCache::MakeRoom() {
  if (young_.size() < half_) return;
  old_ = std::move(young_);
  young_.clear();
}

void DecodedCache::Put(const std::string& key, Entry entry) {
  if (auto it = young_.find(key); it != young_.end()) {
    it->second = std::move(entry);
    return;
  }
  // Keeps a key in one map at most, so a replaced text does not linger in old_.
  old_.erase(key);
  MakeRoom();
  young_.emplace(key, std::move(entry));
}

std::shared_ptr<Candle> DecodedCache::FindCandle(const std::string& key, const std::string& text) {
  const Entry* entry = Find(key, text);
  return entry ? entry->candle : nullptr;
}

std::shared_ptr<MaX> DecodedCache::FindMaX(const std::string& key, const std::string& text) {
  const Entry* entry = Find(key, text);
  return entry ? entry->max : nullptr;
}

void DecodedCache::Keep(const std::string& key, std::string text, std::shared_ptr<Candle> candle) {
  Put(key, Entry{std::move(text), std::move(candle), nullptr});
}

void DecodedCache::Keep(const std::string& key, std::string text, std::shared_ptr<MaX> max) {
  Put(key, Entry{std::move(text), nullptr, std::move(max)});
}

}  // namespace core
