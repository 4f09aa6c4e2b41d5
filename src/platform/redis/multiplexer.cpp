/*
 * Matches replies to pipelined requests by position alone. queue_ holds the written requests first
 * and the waiting ones behind them, with written_ as the border, while write_buffer_ holds the
 * waiting ones' bytes in the same order. The methods that add, write, complete or fail requests
 * keep these three in step. A request is off the queue before its Done runs.
 */
#include "platform/redis/multiplexer.h"

#include <utility>

#include "platform/redis/command.h"

namespace platform::redis {

void Request::Complete(Reply reply, Error error) {
  if (durations_) durations_->Observe(std::chrono::steady_clock::now() - queued_);
  Done(std::move(reply), std::move(error));
}

void Multiplexer::Add(const std::vector<std::string>& args, std::unique_ptr<Request> request,
                      Clock::time_point deadline) {
  const std::size_t before = write_buffer_.size();
  AppendCommand(write_buffer_, args);
  Push(before, std::move(request), deadline);
}

void Multiplexer::Add(std::span<const std::string_view> args, std::unique_ptr<Request> request,
                      Clock::time_point deadline) {
  const std::size_t before = write_buffer_.size();
  AppendCommand(write_buffer_, args);
  Push(before, std::move(request), deadline);
}

void Multiplexer::AddEncoded(std::string_view command, std::unique_ptr<Request> request,
                             Clock::time_point deadline) {
  const std::size_t before = write_buffer_.size();
  write_buffer_ += command;
  Push(before, std::move(request), deadline);
}

// The buffer's growth is the request's size: 40 bytes before and 65 after give 25, which Expire
// later cuts off if the request was never handed to a write.
void Multiplexer::Push(std::size_t before, std::unique_ptr<Request> request,
                       Clock::time_point deadline) {
  request->size_ = write_buffer_.size() - before;
  request->deadline_ = deadline;
  if (request->durations_) request->queued_ = Clock::now();
  queue_.push_back(std::move(request));
  commands_.Add();
}

bool Multiplexer::PrepareWrite(std::string& out) {
  if (write_buffer_.empty()) return false;
  out.clear();
  out.swap(write_buffer_);
  // Every queued request now counts as written: the earlier ones already did, and the rest had
  // their bytes in this buffer.
  written_ = queue_.size();
  writes_.Add();
  return true;
}

// Needs a non-empty queue. A written request leaving moves the border down by one; a waiting one
// leaves it at zero.
std::unique_ptr<Request> Multiplexer::PopFront() {
  auto request = std::move(queue_.front());
  queue_.pop_front();
  if (written_ > 0) --written_;
  return request;
}

Error Multiplexer::Feed(std::string_view bytes) {
  if (Error err = reader_.Feed(bytes); !err.ok()) return err;
  for (;;) {
    auto [reply, err] = reader_.Next();
    if (!err.ok()) return err;
    if (!reply) return {};
    // Waiting requests may exist here, but none has been handed to a write, so the reply cannot be
    // theirs.
    if (written_ == 0) return Error("redis: reply without a pending command");
    auto request = PopFront();
    Error outcome;
    if (reply->type == Reply::Type::Error) {
      outcome = Error::Store(reply->str);
      failures_.Add();
    }
    request->Complete(std::move(*reply), std::move(outcome));
  }
}

void Multiplexer::FailInFlight(const Error& error) {
  // Taken out first so that the queue is consistent whatever Done does.
  std::vector<std::unique_ptr<Request>> failed;
  failed.reserve(written_);
  while (written_ > 0) failed.push_back(PopFront());
  // A partial reply from the lost connection must not be continued with the next one's bytes.
  reader_.Reset();
  failures_.Add(failed.size());
  for (auto& request : failed) request->Complete(Reply{}, error);
}

void Multiplexer::FailAll(const Error& error) {
  std::deque<std::unique_ptr<Request>> failed;
  failed.swap(queue_);
  written_ = 0;
  write_buffer_.clear();
  reader_.Reset();
  failures_.Add(failed.size());
  for (auto& request : failed) request->Complete(Reply{}, error);
}

// Stops at the first request not yet due, which suffices because deadlines must not decrease along
// the queue.
bool Multiplexer::Expire(Clock::time_point now, const Error& waiting_error) {
  std::vector<std::unique_ptr<Request>> expired;
  std::size_t written = 0;
  while (!queue_.empty() && queue_.front()->deadline_ <= now) {
    if (written_ > 0) {
      ++written;
    } else {
      // Waiting requests' bytes lead the write buffer in queue order.
      write_buffer_.erase(0, queue_.front()->size_);
    }
    expired.push_back(PopFront());
  }
  const Error timeout = Error::Timeout("redis: command timeout");
  failures_.Add(expired.size());
  // Written requests precede waiting ones, so with three expired and `written` at 2, the first two
  // get the timeout and the third gets waiting_error.
  for (std::size_t i = 0; i < expired.size(); ++i) {
    expired[i]->Complete(Reply{}, i < written ? timeout : waiting_error);
  }
  return written > 0;
}

std::optional<Multiplexer::Clock::time_point> Multiplexer::OldestDeadline() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front()->deadline_;
}

}  // namespace platform::redis
