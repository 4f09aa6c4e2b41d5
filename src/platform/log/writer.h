#pragma once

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

// How much may wait for the writer before callers are held back. Lines are never
// dropped: a caller past the bound waits until the writer has taken the backlog.
// A slow sink then slows the service instead of growing its memory: the queue and
// the batch being written each hold at most max_bytes.
struct WriterLimits {
  std::size_t max_lines = 1'000'000;
  std::size_t max_bytes = 32u << 20;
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

  // Queues a copy of one message stamped with unix_seconds; waits only while the
  // backlog is past its bound.
  void Push(Level level, std::int64_t unix_seconds, std::string_view message);

  // Returns once every message pushed before the call has been written.
  void Flush();
  // The same, waiting no later than `deadline`: false when lines were still
  // unwritten then (a sink that does not take them, say).
  bool FlushUntil(std::chrono::steady_clock::time_point deadline);

  struct Counts {
    std::uint64_t written = 0;  // lines written since start
    std::size_t backlog = 0;    // lines queued and not yet written
  };
  Counts counts();

  // Flushes, then writes later messages to fd, in the form its kind calls for.
  void SetFd(int fd);

  // Flushes and stops handing over: later pushes are written by the caller. For
  // process exit, when the thread may no longer be relied on.
  void FlushAndWriteInline();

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
  void WriteEntries(int fd, LineStyle style, std::string_view packed);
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
  std::condition_variable work_cv_;   // the writer waits for messages or stop
  std::condition_variable space_cv_;  // callers wait for the backlog to shrink
  std::condition_variable done_cv_;   // Flush waits for written_, ~Writer for exit
  std::vector<char> queue_;           // packed messages, see Header
  std::size_t queued_lines_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t written_ = 0;
  int fd_;
  LineStyle style_;
  bool running_ = false;
  bool inline_ = false;  // write on the caller's thread
  bool stop_ = false;
  bool exited_ = false;
  bool idle_ = false;  // the thread waits for lines and must be woken
  int hurry_ = 0;      // callers waiting for the backlog: no batching pause

  // Only the thread writing lines touches these (writer thread, or the caller
  // under mu_ when inline_); the time text changes once a second.
  std::string buffer_;
  std::int64_t cached_second_ = INT64_MIN;
  std::string cached_time_;
};

}  // namespace platform::log
