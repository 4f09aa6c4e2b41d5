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

using Clock = std::chrono::steady_clock;

// Large enough that heavy logging costs few syscalls, small enough to stay cheap.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Written in pieces of at most what a pipe holds, so that a slow reader still
// shows as progress.
constexpr std::size_t kWritePiece = 64 * 1024;
// After a small batch the writer waits this long for more lines, so that under a
// steady stream neither the callers nor the writer pay a thread wake-up per few
// lines; a wake-up costs far more than writing what gathers meanwhile.
constexpr auto kBatchPause = std::chrono::milliseconds(10);
constexpr std::size_t kBatchLines = 4096;

// The lines that end the writer's pause at once.
std::size_t FullBatch(const WriterLimits& limits) {
  return std::min(kBatchLines, limits.max_lines);
}

LineStyle StyleFor(int fd) { return isatty(fd) ? LineStyle::Terminal : LineStyle::Plain; }

std::int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Every event-loop thread pushes its lines under one lock, held for the copy of
// a line. A caller that finds it taken spins that long rather than sleeping in
// the kernel: with many threads a sleep and its wake-up cost far more than the
// copy.
void SpinBeforeSleeping(std::mutex& mu) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_destroy(mu.native_handle());
  pthread_mutex_init(mu.native_handle(), &attr);
  pthread_mutexattr_destroy(&attr);
}

std::string DropNotice(std::uint64_t dropped) {
  return "log lines dropped: " + std::to_string(dropped) + " while the log could not be written";
}

}  // namespace

Writer::Writer(int fd, WriterLimits limits) : limits_(limits), fd_(fd), style_(StyleFor(fd)) {
  SpinBeforeSleeping(mu_);
}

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
    if (abandoned_) {
      ++dropped_;
    } else {
      WriteInline(lock, level, unix_seconds, message);
    }
    return;
  }
  const Header header{unix_seconds, message.size(), level};
  const std::size_t needed = queue_.size() + sizeof header + message.size();
  // A line larger than the whole bound still goes out when it comes alone.
  if (queued_lines_ >= limits_.max_lines || (!queue_.empty() && needed > limits_.max_bytes)) {
    ++dropped_;
    return;
  }
  // Waiting starts now, not at the sink's last write, which may be long ago.
  if (pushed_ == done_ && !sink_failed_.load(std::memory_order_relaxed)) MarkProgress();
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
  // An idle writer wakes for the first line; one pausing after a small batch,
  // once a full batch has gathered.
  if ((was_empty && idle_) || queued_lines_ == FullBatch(limits_)) {
    work_cv_.notify_one();
  }
}

void Writer::Flush() {
  std::unique_lock lock(mu_);
  WaitWrittenLocked(lock, pushed_);
}

Writer::Counts Writer::counts() {
  std::lock_guard lock(mu_);
  Counts counts{written_, static_cast<std::size_t>(pushed_ - done_), dropped_, {}};
  if (counts.backlog > 0 || sink_failed_.load(std::memory_order_relaxed)) {
    const Clock::time_point since(Clock::duration(progress_.load(std::memory_order_relaxed)));
    counts.stalled = std::max(Clock::duration::zero(), Clock::now() - since);
  }
  return counts;
}

bool Writer::FlushUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitWrittenLocked(lock, pushed_, deadline);
}

bool Writer::WaitWrittenLocked(std::unique_lock<std::mutex>& lock, std::uint64_t target,
                               std::chrono::steady_clock::time_point deadline) {
  ++hurry_;
  work_cv_.notify_one();
  // Once writing inline, the thread must also be done with the buffer; it takes
  // no new work then, so this cannot wait on a stream of batches.
  const auto written = [&] { return done_ >= target && !(inline_ && writing_); };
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

void Writer::FlushAndWriteInline(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  inline_ = true;  // from here on nothing new is queued
  if (abandoned_) return;
  // A write on the caller would wait on the sink that did not take these.
  if (!WaitWrittenLocked(lock, pushed_, deadline)) abandoned_ = true;
}

void Writer::PrepareFork() { mu_.lock(); }

void Writer::ParentAfterFork() { mu_.unlock(); }

void Writer::ChildAfterFork() {
  // The child has only the forking thread. The parent writes its own backlog, and
  // the sync objects and the writer's buffers may hold the parent's thread state:
  // build fresh ones over them (destroying them could wait for a thread that is gone).
  std::construct_at(&mu_);
  SpinBeforeSleeping(mu_);
  std::construct_at(&work_cv_);
  std::construct_at(&done_cv_);
  std::construct_at(&buffer_);
  std::construct_at(&cached_time_);
  cached_second_ = INT64_MIN;
  std::construct_at(&queue_);
  queued_lines_ = 0;
  pushed_ = done_ = written_ = dropped_ = reported_ = 0;
  next_notice_ = Clock::time_point::min();
  progress_.store(0, std::memory_order_relaxed);
  sink_failed_.store(false, std::memory_order_relaxed);
  running_ = stop_ = exited_ = idle_ = writing_ = false;
  hurry_ = 0;
}

bool Writer::DropNoticePendingLocked() const {
  // Not once writing inline: the caller then owns the buffer.
  return dropped_ > reported_ && !inline_;
}

bool Writer::DropNoticeDueLocked(std::chrono::steady_clock::time_point now) const {
  return DropNoticePendingLocked() && now >= next_notice_;
}

void Writer::MarkProgress() {
  progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
    // Lines, the stop, or dropped lines to tell of once their interval is over.
    const auto ready = [&] {
      return stop_ || !queue_.empty() || DropNoticeDueLocked(Clock::now());
    };
    if (DropNoticePendingLocked()) {
      work_cv_.wait_until(lock, next_notice_, ready);
    } else {
      work_cv_.wait(lock, ready);
    }
    idle_ = false;
    const auto now = Clock::now();
    const std::uint64_t dropped = DropNoticeDueLocked(now) ? dropped_ - reported_ : 0;
    if (queue_.empty() && dropped == 0) {
      if (stop_) break;  // with nothing left
      continue;
    }
    if (dropped != 0) next_notice_ = now + limits_.drop_notice_interval;
    batch.swap(queue_);  // the two buffers take turns, keeping their capacity
    const std::size_t count = queued_lines_;
    queued_lines_ = 0;
    int fd = fd_;
    LineStyle style = style_;
    writing_ = true;
    lock.unlock();

    bool told = false;
    const std::size_t written =
        WriteEntries(fd, style, std::string_view(batch.data(), batch.size()), dropped, &told);
    batch.clear();
    // A burst can leave a huge buffer behind; give the memory back.
    if (batch.capacity() > 4 * kWriteChunk) std::vector<char>().swap(batch);

    lock.lock();
    writing_ = false;
    done_ += count;
    written_ += written;
    dropped_ += count - written;
    if (told) reported_ += dropped;
    done_cv_.notify_all();
    const std::size_t enough = FullBatch(limits_);
    if (count < enough) {
      work_cv_.wait_for(lock, kBatchPause,
                        [&] { return stop_ || hurry_ > 0 || queued_lines_ >= enough; });
    }
  }
  exited_ = true;
  done_cv_.notify_all();
}

std::size_t Writer::WriteEntries(int fd, LineStyle style, std::string_view packed,
                                 std::uint64_t dropped, bool* notice_written) {
  buffer_.clear();
  std::size_t written = 0;   // entries the sink took
  std::size_t buffered = 0;  // entries in buffer_
  try {
    bool sink_ok = true;
    while (sink_ok && !packed.empty()) {
      Header header;
      std::memcpy(&header, packed.data(), sizeof header);
      packed.remove_prefix(sizeof header);
      AppendLine(buffer_, style, header.level, TimeText(header.seconds),
                 packed.substr(0, header.size));
      packed.remove_prefix(header.size);
      ++buffered;
      if (buffer_.size() >= kWriteChunk) {
        sink_ok = WriteBuffer(fd);
        if (sink_ok) written += buffered;
        buffered = 0;
        buffer_.clear();
      }
    }
    // Placed after the lines queued before the drops, and written only by a
    // sink that takes lines again.
    if (sink_ok && dropped != 0) {
      AppendLine(buffer_, style, Level::Warning, TimeText(NowSeconds()), DropNotice(dropped));
    }
    if (sink_ok && !buffer_.empty() && WriteBuffer(fd)) {
      written += buffered;
      *notice_written = dropped != 0;
    }
  } catch (...) {
    // Out of memory while formatting: the lines not yet written are lost, the
    // logger goes on.
  }
  if (buffer_.capacity() > 4 * kWriteChunk) std::string().swap(buffer_);
  return written;
}

bool Writer::WriteBuffer(int fd) {
  for (std::string_view rest(buffer_); !rest.empty();) {
    const std::size_t piece = std::min(rest.size(), kWritePiece);
    if (!WriteAll(fd, rest.data(), piece)) {
      sink_failed_.store(true, std::memory_order_relaxed);
      return false;
    }
    rest.remove_prefix(piece);
    MarkProgress();
  }
  sink_failed_.store(false, std::memory_order_relaxed);
  return true;
}

void Writer::WriteInline(std::unique_lock<std::mutex>& lock, Level level, std::int64_t seconds,
                         std::string_view message) {
  // Queued lines go first, and the writer thread must be done with the buffer.
  WaitWrittenLocked(lock, pushed_);
  buffer_.clear();
  AppendLine(buffer_, style_, level, TimeText(seconds), message);
  if (WriteBuffer(fd_)) {
    ++written_;
  } else {
    ++dropped_;
  }
}

std::string_view Writer::TimeText(std::int64_t seconds) {
  if (seconds != cached_second_) {
    cached_time_ = FormatLineTime(seconds);
    cached_second_ = seconds;
  }
  return cached_time_;
}

}  // namespace platform::log
