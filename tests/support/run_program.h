#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Starts `args` (the program found on PATH) with standard input from
// /dev/null, standard output and error into `out_fd`, and none of the test's
// other descriptors; not fork(), as the test process has threads and a forked
// copy may hang on a lock one of them held (ThreadSanitizer's among them).
// Returns posix_spawnp's error, 0 once `pid` is set.
int SpawnQuietly(std::vector<std::string> args, int out_fd, pid_t& pid);

// The exit status and the output (standard output and error together) of a
// program run to its end, found on PATH: RunProgram({"redis-cli", "-p", ...}).
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args);

}  // namespace test_support
