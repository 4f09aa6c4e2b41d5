#include "platform/metrics/process_metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace platform::metrics {
namespace {

// The value of the unlabelled sample `name` in `text`, or -1.
double Sample(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(ProcessMetricsTest, ReportTheProcessAsTheSystemSeesIt) {
  Registry registry;
  RegisterProcessMetrics(registry);
  const std::string before = registry.Render();
  const int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 0);
  const std::string after = registry.Render();
  ::close(extra);

  EXPECT_EQ(Sample(after, "process_open_fds"), Sample(before, "process_open_fds") + 1) << after;
  EXPECT_GE(Sample(before, "process_open_fds"), 3) << before;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(Sample(after, "process_max_fds"), static_cast<double>(limit.rlim_cur));
  // A test process holds at least a megabyte, and far less than a terabyte.
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 1 << 20) << after;
  EXPECT_LT(Sample(after, "process_resident_memory_bytes"), 1e12) << after;
  EXPECT_GT(Sample(after, "process_cpu_seconds_total"), 0) << after;
  // Started before now, and not before the test binary was built.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = Sample(after, "process_start_time_seconds");
  EXPECT_LE(start, now + 1) << after;
  EXPECT_GT(start, now - 24 * 3600) << after;
}

}  // namespace
}  // namespace platform::metrics
