/*
 * Starts a program with posix_spawn, watches it by polling, and reads its standard error back from
 * a temporary file. Running() is the hub: it reaps the child without blocking and keeps the result
 * in `status_`, and the waiting, signalling and killing methods ask it first. Once `status_` is
 * set, the pid is no longer waited for or signalled, since the system may give it to another
 * process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

// The parent's environment less `unset_env`, with `env` set over it.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& unset_env) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  // Removed before `env` is applied, so a name in both ends up set, with the value from `env`.
  for (const auto& name : unset_env) merged.erase(name);
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::map<std::string, std::string>& env, const std::string& cwd,
                           const std::vector<std::string>& unset_env, int stdout_fd,
                           int stderr_fd) {
  char path_template[] = "/tmp/vorka-child-XXXXXX";
  const int fd = ::mkostemp(path_template, O_CLOEXEC);
  // mkostemp wrote the final name over the X's, so the path is taken only now. With `stderr_fd`
  // given the file stays empty and Stderr() has nothing to show.
  stderr_path_ = path_template;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<std::string> environment = ChildEnvironment(env, unset_env);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};

  // Not fork(): its child, a copy of this threaded process, may find a lock
  // (the allocator's, say) held by a thread it lacks, and hang before exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made here lose close-on-exec, while the originals opened above are closed when the
  // program starts.
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd >= 0 ? stderr_fd : fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The program starts after the change of directory, so a relative `program` is looked up from
  // `cwd`; PATH is not searched.
  const int err = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  ::close(fd);
  if (err != 0) {
    pid_ = -1;
    throw std::runtime_error("ChildProcess: cannot start " + program + ": " + std::strerror(err));
  }
}

ChildProcess::~ChildProcess() {
  Kill();
  ::unlink(stderr_path_.c_str());
}

std::string ChildProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ChildProcess::Running() {
  if (status_ || pid_ <= 0) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    // The child is now reaped, so its result must be kept here: exit code 3 gives 3, SIGTERM (15)
    // gives 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return true;
}

bool ChildProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    // The child may have written the text after the read above and then exited, so look once more.
    if (!Running()) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::Signal(int signal) {
  if (Running()) ::kill(pid_, signal);
}

long ChildProcess::PeakRssKb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // `VmHWM:` is 6 characters; strtol skips the blanks and stops before the unit. A child that is
    // gone has no such line, hence the 0 below.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void ChildProcess::Kill() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // Waits until the killed child is reaped, so that no zombie is left.
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = 128 + SIGKILL;
  }
}

}  // namespace test_support
