/*
 * Builds one event loop and Core per thread of the map, then runs loop 0 on the caller's thread
 * and the others on threads of their own.
 */
#include "runtime/shards.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "runtime/core.h"

namespace core {

// Member order matters: work and core use io's executor, so io is built first and destroyed last.
struct Shards::Shard {
  boost::asio::io_context io{1};
  // Kept for ever: the loop runs as long as the process.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  Core core{io.get_executor()};
  std::thread thread;
};

Shards::Shards(ShardMap map) : map_(map) {
  for (std::size_t i = 0; i < map_.threads(); ++i) {
    auto shard = std::make_unique<Shard>();
    Core& core = shard->core;
    core.AllShards = this;
    core.queues().OpenInboxes();
    shards_.push_back(std::move(shard));
  }
}

Shards::~Shards() {
  for (auto& shard : shards_) {
    shard->work.reset();
    // Makes run return even with work pending, so the join can finish. All threads are joined
    // before the first Core is destroyed.
    shard->io.stop();
    if (shard->thread.joinable()) shard->thread.join();
  }
}

Core& Shards::operator[](std::size_t i) const { return shards_[i]->core; }

void Shards::Run() {
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    Shard& shard = *shards_[i];
    shard.thread = std::thread([&shard, i] {
      // Named for top and perf; at most 15 characters.
      pthread_setname_np(pthread_self(),
                         ("vorka-shard-" + std::to_string(i)).substr(0, 15).c_str());
      shard.io.run();
    });
  }
  shards_[0]->io.run();
}

}  // namespace core
