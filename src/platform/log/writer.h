#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/line.h"
#include "platform/log/log.h"

namespace platform::log {

// How much may wait for the writer. A line past the bound is dropped and counted,
// so a sink that does not take lines (an unread pipe, a full disk) costs lines,
// never a caller's time, and the queue and the batch being written each hold at
// most max_bytes (or one larger line). Once lines are written again, one warning
// tells how many were dropped, at most once per drop_notice_interval.
struct WriterLimits {
  std::size_t max_lines = 1'000'000;
  std::size_t max_bytes = 32u << 20;
  std::chrono::milliseconds drop_notice_interval = std::chrono::seconds(10);
};

// Hands messages from any thread to one background thread, which turns them into
// lines and writes them to a file descriptor in large batches.
class Writer {
 public:
  // fd must stay open while this Writer uses it. The thread starts on first use.
  explicit Writer(int fd, WriterLimits limits = {});
  // Writes what is queued, then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a copy of one message stamped with unix_seconds, or drops it when the
  // backlog is at its bound. Never waits for the sink.
  void Push(Level level, std::int64_t unix_seconds, std::string_view message);

  // Returns once every message pushed before the call has been written.
  void Flush();
  // The same, waiting no later than `deadline`: false when lines were still
  // unwritten then (a sink that does not take them, say).
  bool FlushUntil(std::chrono::steady_clock::time_point deadline);

  struct Counts {
    std::uint64_t written = 0;  // lines written since start
    std::size_t backlog = 0;    // lines queued and not yet written
    std::uint64_t dropped = 0;  // lines given up: no room, a failed write, or after exit
    // How long lines have been waiting (or lost to failed writes) with none
    // written since; zero while the sink keeps up.
    std::chrono::steady_clock::duration stalled{};
  };
  Counts counts();

  // Flushes, then writes later messages to fd, in the form its kind calls for.
  void SetFd(int fd);

  // Flushes, waiting no later than `deadline`, and stops handing over: later
  // pushes are written by the caller. For process exit, when the thread may no
  // longer be relied on. When the deadline comes first the sink is taken to be
  // stuck: later pushes are dropped (a write would wait on it) and a later call
  // returns at once.
  void FlushAndWriteInline(std::chrono::steady_clock::time_point deadline);

  // Fork support: Prepare before fork, then Parent in the parent or Child in the
  // child (which has no writer thread and drops the parent's backlog).
  void PrepareFork();
  void ParentAfterFork();
  void ChildAfterFork();

 private:
  // Queued messages are packed into one buffer, each a Header and its bytes, so a
  // line costs callers a copy rather than an allocation (and the writer no free).
  struct Header {
    std::int64_t seconds;
    std::size_t size;
    Level level;
  };

  void Run();
  // Writes the packed entries, then, when `dropped` is not zero and all went
  // out, the line telling of them; returns the entries written, and in
  // *notice_written whether that line was.
  std::size_t WriteEntries(int fd, LineStyle style, std::string_view packed, std::uint64_t dropped,
                           bool* notice_written);
  // Writes what buffer_ holds, marking progress as the sink takes it.
  bool WriteBuffer(int fd);
  void MarkProgress();
  // mu_ held: dropped lines not yet told of, and whether a line may tell of them now.
  bool DropNoticePendingLocked() const;
  bool DropNoticeDueLocked(std::chrono::steady_clock::time_point now) const;
  void WriteInline(std::unique_lock<std::mutex>& lock, Level level, std::int64_t seconds,
                   std::string_view message);
  std::string_view TimeText(std::int64_t seconds);
  bool StartLocked();  // mu_ held; false if no thread could be started
  // mu_ held: waits until `target` lines are written, without the batching
  // pause, or until `deadline` if one is given; false when that came first.
  bool WaitWrittenLocked(std::unique_lock<std::mutex>& lock, std::uint64_t target,
                         std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max());

  const WriterLimits limits_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // the writer waits for messages or stop
  std::condition_variable done_cv_;  // Flush waits for done_, ~Writer for exit
  std::vector<char> queue_;          // packed messages, see Header
  std::size_t queued_lines_ = 0;
  std::uint64_t pushed_ = 0;   // lines queued since start
  std::uint64_t done_ = 0;     // of those, lines written or lost to a failed write
  std::uint64_t written_ = 0;  // lines the sink took
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_ = 0;  // of dropped_, how many a line has told of
  std::chrono::steady_clock::time_point next_notice_ = std::chrono::steady_clock::time_point::min();
  // The last time the sink took bytes, or lines began to wait on a sink that
  // keeps up; and whether the last write failed. Set by the writing thread
  // while it writes, without mu_.
  std::atomic<std::chrono::steady_clock::rep> progress_{0};
  std::atomic<bool> sink_failed_{false};
  int fd_;
  LineStyle style_;
  bool running_ = false;
  bool inline_ = false;     // write on the caller's thread
  bool abandoned_ = false;  // the exit flush found the sink stuck: drop instead
  bool stop_ = false;
  bool exited_ = false;
  bool idle_ = false;     // the thread waits for lines and must be woken
  bool writing_ = false;  // the thread holds a batch (and buffer_)
  int hurry_ = 0;         // callers waiting for lines to be written: no batching pause

  // Only the thread writing lines touches these (writer thread, or the caller
  // under mu_ when inline_); the time text changes once a second.
  std::string buffer_;
  std::int64_t cached_second_ = INT64_MIN;
  std::string cached_time_;
};

}  // namespace platform::log
