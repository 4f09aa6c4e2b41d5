#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/metrics/registry.h"
#include "shipping/write_log.h"

namespace core {

// One thread's records waiting for the collector, by tag. Producers offer a
// record and go on at once: at the bound it is dropped and counted instead,
// so a collector that does not keep up costs records, never the producers'
// time. The shipping loop takes the tag that has waited longest. Used on the
// owner's loop thread only.
class ShipQueue {
 public:
  ShipQueue(boost::asio::any_io_executor executor, std::size_t bound);

  std::size_t bound() const { return bound_; }
  std::size_t size() const { return size_; }

  // Queues `record`, or drops and counts it when `bound` records wait (false).
  bool Offer(std::shared_ptr<const WriteLog> record);

  // Resumes once a record waits.
  boost::asio::awaitable<void> WaitForRecords();

  // Every waiting record of the tag waiting longest, as one shipment whose
  // body is their JSON array, up to `max_bytes`; a lone record, or one
  // without a body, goes as it is. Only while records wait.
  std::shared_ptr<const WriteLog> Take(std::size_t max_bytes);

  // The records of one tag dropped since the previous TakeDrops, and in all.
  struct Drops {
    std::string tag;
    std::uint64_t recent = 0;
    std::uint64_t total = 0;
  };
  // The tags with drops since the previous call, in tag order.
  std::vector<Drops> TakeDrops();

 private:
  struct TagDrops {
    std::uint64_t recent = 0;
    std::uint64_t total = 0;
    platform::metrics::Counter* counter = nullptr;
  };

  // An empty body would make the array invalid: such a record goes alone.
  static bool Batchable(const std::deque<std::shared_ptr<const WriteLog>>& records);

  const std::size_t bound_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<const WriteLog>>> by_tag_;
  std::deque<std::string> order_;  // tags with waiting records, longest waiting first
  std::size_t size_ = 0;
  // By tag: one entry per tag ever dropped, as many as the periods shipped.
  std::unordered_map<std::string, TagDrops> drops_;
  boost::asio::steady_timer arrived_;  // wakes WaitForRecords
  bool waiting_ = false;
};

}  // namespace core
