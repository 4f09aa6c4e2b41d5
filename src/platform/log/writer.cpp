#include "platform/log/writer.h"

#include "platform/line_writer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace platform::log {
namespace {

// Large enough that heavy logging costs few syscalls, small enough to stay cheap.
constexpr std::size_t kWriteChunk = 256 * 1024;
// After a small batch the writer waits this long for more lines, so that under a
// steady stream callers do not pay a thread wake-up per line.
constexpr auto kBatchPause = std::chrono::milliseconds(1);
constexpr std::size_t kBatchLines = 4096;

LineStyle StyleFor(int fd) { return isatty(fd) ? LineStyle::Terminal : LineStyle::Plain; }

}  // namespace

Writer::Writer(int fd, WriterLimits limits) : limits_(limits), fd_(fd), style_(StyleFor(fd)) {}

Writer::~Writer() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  WaitWrittenLocked(lock, pushed_);
  stop_ = true;
  work_cv_.notify_one();
  done_cv_.wait(lock, [&] { return exited_; });
}

bool Writer::StartLocked() {
  if (running_) return true;
  if (inline_) return false;
  try {
    // Detached: after fork the child holds no handle to a thread it lacks.
    std::thread([this] { Run(); }).detach();
    running_ = true;
  } catch (const std::system_error&) {
    inline_ = true;
  }
  return running_;
}

void Writer::Push(Level level, std::int64_t unix_seconds, std::string_view message) {
  std::unique_lock lock(mu_);
  if (inline_ || !StartLocked()) {
    WriteInline(lock, level, unix_seconds, message);
    return;
  }
  if (queued_lines_ >= limits_.max_lines || queue_.size() >= limits_.max_bytes) {
    space_cv_.wait(lock, [&] {
      return inline_ || (queued_lines_ < limits_.max_lines && queue_.size() < limits_.max_bytes);
    });
    if (inline_) {
      WriteInline(lock, level, unix_seconds, message);
      return;
    }
  }
  const Header header{unix_seconds, message.size(), level};
  const std::size_t needed = queue_.size() + sizeof header + message.size();
  if (needed > queue_.capacity()) {
    // Doubling, but not past the bound: under a backlog this buffer is most of
    // the process's memory.
    queue_.reserve(std::max(needed, std::min(2 * queue_.capacity(), limits_.max_bytes)));
  }
  bool was_empty = queue_.empty();
  const auto* bytes = reinterpret_cast<const char*>(&header);
  queue_.insert(queue_.end(), bytes, bytes + sizeof header);
  queue_.insert(queue_.end(), message.begin(), message.end());
  ++queued_lines_;
  ++pushed_;
  if (was_empty && idle_) work_cv_.notify_one();
}

void Writer::Flush() {
  std::unique_lock lock(mu_);
  WaitWrittenLocked(lock, pushed_);
}

Writer::Counts Writer::counts() {
  std::lock_guard lock(mu_);
  return Counts{written_, static_cast<std::size_t>(pushed_ - written_)};
}

bool Writer::FlushUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitWrittenLocked(lock, pushed_, deadline);
}

bool Writer::WaitWrittenLocked(std::unique_lock<std::mutex>& lock, std::uint64_t target,
                               std::chrono::steady_clock::time_point deadline) {
  ++hurry_;
  work_cv_.notify_one();
  const auto written = [&] { return written_ >= target; };
  bool done = true;
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    done_cv_.wait(lock, written);
  } else {
    done = done_cv_.wait_until(lock, deadline, written);
  }
  --hurry_;
  return done;
}

void Writer::SetFd(int fd) {
  std::unique_lock lock(mu_);
  WaitWrittenLocked(lock, pushed_);
  fd_ = fd;
  style_ = StyleFor(fd);
}

void Writer::FlushAndWriteInline() {
  std::unique_lock lock(mu_);
  inline_ = true;  // from here on nothing new is queued
  space_cv_.notify_all();
  WaitWrittenLocked(lock, pushed_);
}

void Writer::PrepareFork() { mu_.lock(); }

void Writer::ParentAfterFork() { mu_.unlock(); }

void Writer::ChildAfterFork() {
  // The child has only the forking thread. The parent writes its own backlog, and
  // the sync objects and the writer's buffers may hold the parent's thread state:
  // build fresh ones over them (destroying them could wait for a thread that is gone).
  std::construct_at(&mu_);
  std::construct_at(&work_cv_);
  std::construct_at(&space_cv_);
  std::construct_at(&done_cv_);
  std::construct_at(&buffer_);
  std::construct_at(&cached_time_);
  cached_second_ = INT64_MIN;
  std::construct_at(&queue_);
  queued_lines_ = 0;
  pushed_ = written_ = 0;
  running_ = stop_ = exited_ = idle_ = false;
  hurry_ = 0;
}

void Writer::Run() {
  // A closed reader must cost the lines, not the process: take EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::vector<char> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    idle_ = false;
    if (queue_.empty()) break;  // stop_ with nothing left
    batch.swap(queue_);         // the two buffers take turns, keeping their capacity
    const std::size_t count = queued_lines_;
    queued_lines_ = 0;
    int fd = fd_;
    LineStyle style = style_;
    space_cv_.notify_all();
    lock.unlock();

    try {
      WriteEntries(fd, style, std::string_view(batch.data(), batch.size()));
    } catch (...) {
      // Out of memory while formatting: these lines are lost, the logger goes on.
    }
    batch.clear();
    // A burst can leave a huge buffer behind; give the memory back.
    if (batch.capacity() > 4 * kWriteChunk) std::vector<char>().swap(batch);

    lock.lock();
    written_ += count;
    done_cv_.notify_all();
    const std::size_t enough = std::min(kBatchLines, limits_.max_lines);
    if (count < enough) {
      work_cv_.wait_for(lock, kBatchPause,
                        [&] { return stop_ || hurry_ > 0 || queued_lines_ >= enough; });
    }
  }
  exited_ = true;
  done_cv_.notify_all();
}

void Writer::WriteEntries(int fd, LineStyle style, std::string_view packed) {
  buffer_.clear();
  bool sink_ok = true;
  while (!packed.empty()) {
    Header header;
    std::memcpy(&header, packed.data(), sizeof header);
    packed.remove_prefix(sizeof header);
    AppendLine(buffer_, style, header.level, TimeText(header.seconds),
               packed.substr(0, header.size));
    packed.remove_prefix(header.size);
    if (buffer_.size() >= kWriteChunk) {
      if (sink_ok) sink_ok = WriteAll(fd, buffer_.data(), buffer_.size());
      buffer_.clear();
    }
  }
  if (sink_ok && !buffer_.empty()) WriteAll(fd, buffer_.data(), buffer_.size());
  if (buffer_.capacity() > 4 * kWriteChunk) std::string().swap(buffer_);
}

void Writer::WriteInline(std::unique_lock<std::mutex>& lock, Level level, std::int64_t seconds,
                         std::string_view message) {
  // Queued lines go first, and the writer thread must be done with the buffer.
  WaitWrittenLocked(lock, pushed_);
  buffer_.clear();
  AppendLine(buffer_, style_, level, TimeText(seconds), message);
  WriteAll(fd_, buffer_.data(), buffer_.size());
}

std::string_view Writer::TimeText(std::int64_t seconds) {
  if (seconds != cached_second_) {
    cached_time_ = FormatLineTime(seconds);
    cached_second_ = seconds;
  }
  return cached_time_;
}

}  // namespace platform::log
