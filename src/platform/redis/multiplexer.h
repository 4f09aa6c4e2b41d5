#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/metrics/registry.h"
#include "platform/owned_count.h"
#include "platform/redis/reply.h"
#include "platform/redis/reply_reader.h"

namespace platform::redis {

// One command awaiting its outcome, as queued in a Multiplexer.
class Request {
 public:
  virtual ~Request() = default;
  // Called exactly once: the reply, with an error for a server error reply
  // (its text) or a failure (empty reply). Must not call into the multiplexer.
  virtual void Done(Reply reply, Error error) = 0;

  // Observes in `durations` the time from its queueing to its outcome.
  void TimeIn(metrics::Histogram& durations) { durations_ = &durations; }

 private:
  friend class Multiplexer;
  // Done, once its time is observed where that was asked.
  void Complete(Reply reply, Error error);

  std::chrono::steady_clock::time_point deadline_;
  std::size_t size_ = 0;  // bytes of its command, to take a waiting one back out
  metrics::Histogram* durations_ = nullptr;
  std::chrono::steady_clock::time_point queued_;
};

// The protocol side of a pipelined client, without any I/O. Requests queue up
// in arrival order; each is waiting (its bytes in the write buffer), then
// written (handed to the writer, awaiting its reply), then done. Every reply
// read belongs to the oldest written request, because Redis answers in order.
class Multiplexer {
 public:
  using Clock = std::chrono::steady_clock;

  // Queues `args` as one command behind every other; it fails with a timeout
  // once `deadline` passes (see Expire). `args` must not be empty, and deadlines
  // must not decrease from one request to the next.
  void Add(const std::vector<std::string>& args, std::unique_ptr<Request> request,
           Clock::time_point deadline);
  void Add(std::span<const std::string_view> args, std::unique_ptr<Request> request,
           Clock::time_point deadline);
  // The same for one command already encoded (as a Pipeline holds it).
  void AddEncoded(std::string_view command, std::unique_ptr<Request> request,
                  Clock::time_point deadline);

  // Moves the bytes of every waiting request into `out` (replacing its content;
  // its capacity is recycled) and marks those requests written. False when none wait.
  bool PrepareWrite(std::string& out);

  // Parses bytes read from the connection; each whole reply completes the oldest
  // written request. An error (malformed stream, a reply nobody asked for)
  // means the connection must be dropped.
  Error Feed(std::string_view bytes);

  // The connection is gone: fails every written request with `error` and resets
  // the parser. Waiting requests stay queued for the next connection.
  void FailInFlight(const Error& error);
  // Fails every request, written or waiting, with `error`.
  void FailAll(const Error& error);

  // Fails each request at the head of the queue whose deadline is <= `now`:
  // a written one with "redis: command timeout", a waiting one with
  // `waiting_error` (the client passes the reason it could not send it). True
  // when one of them had been written: the connection must then be dropped, or
  // later replies would be mismatched.
  bool Expire(Clock::time_point now,
              const Error& waiting_error = Error::Timeout("redis: command timeout"));

  // The deadline of the oldest request, which is the earliest of all.
  std::optional<Clock::time_point> OldestDeadline() const;

  bool HasWaiting() const { return queue_.size() > written_; }
  std::size_t pending() const { return queue_.size(); }
  std::size_t written() const { return written_; }
  // Bytes of the requests not yet handed to a write.
  std::size_t unwritten_bytes() const { return write_buffer_.size(); }
  // Commands queued and batches handed to the writer since creation.
  std::uint64_t commands() const { return commands_.value(); }
  std::uint64_t writes() const { return writes_.value(); }
  // Requests completed with an error: error replies, failures and timeouts.
  std::uint64_t failures() const { return failures_.value(); }

 private:
  std::unique_ptr<Request> PopFront();
  // Queues `request`, whose command fills write_buffer_ from `before` on.
  void Push(std::size_t before, std::unique_ptr<Request> request, Clock::time_point deadline);

  std::deque<std::unique_ptr<Request>> queue_;  // the first written_ are written
  std::size_t written_ = 0;
  std::string write_buffer_;  // commands of the waiting requests, in queue order
  ReplyReader reader_;
  // Read by the metrics from other threads.
  OwnedCount commands_;
  OwnedCount writes_;
  OwnedCount failures_;
};

}  // namespace platform::redis
