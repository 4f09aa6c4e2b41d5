/*
 * Moves writing to a descriptor onto one background thread, so Write only queues a line or refuses
 * it. Run takes the whole queue as a batch and writes it with mu_ released, so a slow reader does
 * not hold up callers of Write. Flush waits until written_, the lines Run has finished with,
 * reaches the value queued_ had when it was called.
 */
#include "platform/line_writer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

// The thread starts during construction, so the members Run uses must be declared before thread_.
LineWriter::LineWriter(int fd, std::size_t max_bytes)
    : fd_(fd), max_bytes_(max_bytes), thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  thread_.join();
}

bool LineWriter::Write(std::string_view line) {
  const bool needs_break = line.empty() || line.back() != '\n';
  const std::size_t size = line.size() + (needs_break ? 1 : 0);
  std::lock_guard lock(mu_);
  // Bytes in the batch being written are not counted. A line larger than max_bytes_ is refused
  // even when the queue is empty.
  if (queue_.size() + size > max_bytes_) {
    ++dropped_;
    return false;
  }
  const bool was_empty = queue_.empty();
  queue_.append(line);
  if (needs_break) queue_ += '\n';
  ++queued_lines_;
  ++queued_;
  // Run sleeps only on an empty queue, so adding to a filled one needs no signal.
  if (was_empty) work_cv_.notify_one();
  return true;
}

std::uint64_t LineWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineWriter::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  done_cv_.wait(lock, [&] { return written_ >= target; });
}

bool LineWriter::FlushUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  return done_cv_.wait_until(lock, deadline, [&] { return written_ >= target; });
}

void LineWriter::Run() {
  // A closed reader must show as EPIPE here, not stop the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::string batch;
  bool reader_gone = false;
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left
    batch.swap(queue_);          // the two buffers take turns, keeping their capacity
    const std::uint64_t lines = queued_lines_;
    queued_lines_ = 0;
    lock.unlock();
    // After one failure nothing more is written, but batches are still taken and counted, so a
    // waiting Flush can still finish.
    if (!reader_gone) reader_gone = !WriteAll(fd_, batch.data(), batch.size());
    batch.clear();
    lock.lock();
    if (reader_gone) dropped_ += lines;
    written_ += lines;
    done_cv_.notify_all();
  }
}

}  // namespace platform
