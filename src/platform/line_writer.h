#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// Writes all of data to fd, riding out signals, short writes and non-blocking
// sinks; blocks while the reader does not read. False when the reader has gone
// (EPIPE, with SIGPIPE blocked) or the write failed: the rest is then lost.
bool WriteAll(int fd, const char* data, std::size_t size);

// Writes lines to a file descriptor from a thread of its own, so that a reader
// who stops reading (a full pipe) never holds up the caller. At most max_bytes
// wait for that thread: a line that does not fit is dropped and counted, so
// lines are lost only while the reader falls behind. Each line is written whole
// and in order. A reader that has gone (EPIPE) costs the lines, never the process.
class LineWriter {
 public:
  // fd must stay open while this writer lives.
  LineWriter(int fd, std::size_t max_bytes);
  // Writes what is queued, then stops: the reader must take it or close the pipe.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (with its line break) and returns at once: true, or false when
  // the backlog had no room for it and it was dropped.
  bool Write(std::string_view line);

  // Lines dropped so far, for want of room or of a reader.
  std::uint64_t Dropped() const;

  // Returns once every line queued before the call has been handed to the kernel.
  void Flush();
  // The same, waiting no later than `deadline`: false when lines were still unwritten.
  bool FlushUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void Run();

  const int fd_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::string queue_;
  std::uint64_t queued_lines_ = 0;  // in queue_
  std::uint64_t queued_ = 0;        // lines accepted
  std::uint64_t written_ = 0;       // lines handed to the kernel or lost with a closed reader
  std::uint64_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace platform
