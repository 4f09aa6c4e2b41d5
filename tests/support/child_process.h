#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Runs a program as a child process with the given environment additions and
// working directory, its standard output sent to `stdout_fd` (/dev/null when
// -1) and its standard error to `stderr_fd`, else captured in a file. Killed
// on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::string& cwd, const std::vector<std::string>& unset_env = {},
               int stdout_fd = -1, int stderr_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Everything the child wrote to standard error so far.
  std::string Stderr() const;
  // Waits until standard error holds `text`; false on timeout or child exit without it.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  // The exit status once the child has exited within `timeout` (signals as 128+n).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal);
  void Kill();
  // The child's peak resident set in KiB (VmHWM) while it runs, else 0.
  long PeakRssKb() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderr_path_;
};

}  // namespace test_support
