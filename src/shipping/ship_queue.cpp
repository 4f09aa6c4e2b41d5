/*
 * Holds records bound for shipping in one queue per tag, limited in total by `bound_`. Offer adds
 * or drops a record and wakes the consumer sleeping in WaitForRecords; Take then removes one
 * record or a batch of one tag, going round the tags in turn. `order_` lists each tag that has
 * records exactly once, and `size_` counts records over all tags. Nothing here locks, so calls
 * must not overlap across threads.
 */
#include "shipping/ship_queue.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/service_metrics.h"

namespace core {

ShipQueue::ShipQueue(boost::asio::any_io_executor executor, std::size_t bound)
    : bound_(bound), arrived_(std::move(executor)) {}

bool ShipQueue::Offer(std::shared_ptr<const WriteLog> record) {
  // A full queue drops the new record and keeps the old ones.
  if (size_ >= bound_) {
    TagDrops& drops = drops_[record->Tag];
    if (drops.counter == nullptr) drops.counter = &ShipmentsDropped(record->Tag);
    ++drops.recent;
    ++drops.total;
    drops.counter->Add();
    return false;
  }
  auto& records = by_tag_[record->Tag];
  // Tested before the push: an empty queue means the tag is not in `order_` yet.
  if (records.empty()) order_.push_back(record->Tag);
  records.push_back(std::move(record));
  ++size_;
  if (waiting_) {
    waiting_ = false;
    arrived_.cancel();
  }
  return true;
}

boost::asio::awaitable<void> ShipQueue::WaitForRecords() {
  // The timer never expires by itself; Offer's cancel ends the wait, and as_tuple delivers that as
  // an error code instead of an exception. The loop then checks the size again.
  while (size_ == 0) {
    waiting_ = true;
    arrived_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await arrived_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

bool ShipQueue::Batchable(const std::deque<std::shared_ptr<const WriteLog>>& records) {
  return !records.empty() && !records.front()->Content.empty();
}

// Needs at least one queued record, as `order_` is read unchecked. A first record above max_bytes
// still goes out, alone and without brackets.
std::shared_ptr<const WriteLog> ShipQueue::Take(std::size_t max_bytes) {
  const std::string tag = std::move(order_.front());
  order_.pop_front();
  auto it = by_tag_.find(tag);
  auto& records = it->second;
  std::shared_ptr<const WriteLog> first = std::move(records.front());
  records.pop_front();
  --size_;
  // The 3 covers "[", "," and "]": contents of 10 and 20 bytes need 33. In the loop below the
  // batch already holds "[", so 2 is enough: 11 + 20 + 2 = 33.
  if (!first->Content.empty() && Batchable(records) &&
      first->Content.size() + records.front()->Content.size() + 3 <= max_bytes) {
    auto batch = std::make_shared<WriteLog>(WriteLog{"[" + first->Content, tag, first->Id});
    while (Batchable(records) &&
           batch->Content.size() + records.front()->Content.size() + 2 <= max_bytes) {
      batch->Content += ',';
      batch->Content += records.front()->Content;
      batch->Id += ' ';
      batch->Id += records.front()->Id;
      ++batch->Records;
      records.pop_front();
      --size_;
    }
    batch->Content += ']';
    first = std::move(batch);
  }
  if (records.empty()) {
    by_tag_.erase(it);
  } else {
    // Back of the line, so a busy tag cannot hold up the others.
    order_.push_back(tag);
  }
  return first;
}

std::vector<ShipQueue::Drops> ShipQueue::TakeDrops() {
  std::vector<Drops> out;
  for (auto& [tag, drops] : drops_) {
    if (drops.recent == 0) continue;
    out.push_back(Drops{tag, drops.recent, drops.total});
    // Only the recent count restarts; the total keeps growing.
    drops.recent = 0;
  }
  std::sort(out.begin(), out.end(), [](const Drops& a, const Drops& b) { return a.tag < b.tag; });
  return out;
}

}  // namespace core
