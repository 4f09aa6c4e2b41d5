#include "platform/metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace platform::metrics {
namespace {

// Files under /proc are made by the kernel as they are read: no disk is
// waited for, so the loop thread that renders may read them.

double ResidentBytes() {
  long pages_total = 0;
  long pages_resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  const int read = std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double CpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  const std::string own = std::to_string(::dirfd(dir));
  double open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Neither the directory's links nor the descriptor this listing holds.
    if (name != "." && name != ".." && name != own) open += 1;
  }
  ::closedir(dir);
  return open;
}

unsigned long long Number(const std::string& text) {
  unsigned long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// Seconds since the epoch at which the process started: the boot time plus
// the process's start in clock ticks after boot. 0 when /proc does not say.
double StartTime() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: fields are counted
  // after its closing parenthesis, where field 3 (the state) begins.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 22) {
      start_ticks = Number(field);
      break;
    }
  }
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  unsigned long long boot = 0;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = Number(line.substr(6));
  }
  if (boot == 0 || start_ticks == 0) return 0;
  return static_cast<double>(boot) +
         static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  registry.AddRealGaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.",
                                {}, ResidentBytes);
  registry.AddRealCounterFunction("process_cpu_seconds_total",
                                  "User and system CPU time spent in seconds.", {}, CpuSeconds);
  registry.AddRealGaugeFunction("process_open_fds", "Number of open file descriptors.", {},
                                OpenFds);
  registry.AddRealGaugeFunction("process_max_fds", "Maximum number of open file descriptors.", {},
                                MaxFds);
  const double start = StartTime();
  registry.AddRealGaugeFunction("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.", {},
                                [start] { return start; });
}

}  // namespace platform::metrics
