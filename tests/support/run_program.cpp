/*
 * Starts a program with its standard streams redirected and collects what it prints. RunProgram
 * hands SpawnQuietly a temporary file as the output descriptor, waits for the child to end, then
 * reads the file back. A file needs no reader while the child writes, so waiting first cannot
 * block the child as a full pipe would.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

int SpawnQuietly(std::vector<std::string> args, int out_fd, pid_t& pid) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  // The program must not inherit the test's sockets: it would keep them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  return err;
}

std::pair<int, std::string> RunProgram(const std::vector<std::string>& args) {
  char path_template[] = "/tmp/vorka-program-XXXXXX";
  const int fd = ::mkostemp(path_template, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("RunProgram: no temporary file");
  pid_t pid = -1;
  const int err = SpawnQuietly(args, fd, pid);
  ::close(fd);
  int status = 0;
  // Skipped after a failed spawn: pid may still be -1, and waitpid(-1) would reap whichever other
  // child ends, such as a redis-server of the test.
  if (err == 0) ::waitpid(pid, &status, 0);
  std::ifstream file(path_template);
  std::stringstream output;
  output << file.rdbuf();
  ::unlink(path_template);
  if (err != 0) {
    throw std::runtime_error("RunProgram: cannot start " + args.front() + ": " +
                             std::strerror(err));
  }
  // A program killed by SIGKILL (9) gives 137, as a shell reports it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output.str()};
}

}  // namespace test_support
