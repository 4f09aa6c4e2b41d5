// Standard output is a pipe whose reader stops reading: the service goes on
// storing, drops the shipping lines it cannot hold and says so, and loses no
// line once the reader keeps up again.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/shipping_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::ShippingTest;

TEST_F(ShippingTest, UnreadStandardOutputNeverStopsTheService) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto vorka = Start({{"VORKA_STDOUT_BUFFER_BYTES", "4096"}}, fds[1]);
  ::close(fds[1]);

  // Each shipping line is some 700 bytes: far more than the pipe and the buffer hold.
  constexpr int kMinutes = 300;
  for (int i = 0; i < kMinutes; ++i) PublishMinute(i);
  ASSERT_TRUE(Eventually([&] { return StoredMinutes() == kMinutes; })) << vorka->Stderr();
  EXPECT_TRUE(vorka->WaitFor("standard output is not read fast enough: ", 10s));
  EXPECT_TRUE(vorka->Running());

  // The reader comes back and keeps up: one line per request from here on.
  std::mutex mu;
  std::string text;
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; !stop && (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      std::lock_guard lock(mu);
      text.append(chunk, static_cast<std::size_t>(n));
    }
  });
  const auto lines = [&] {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const auto settled = [&](auto count) {
    auto last = count();
    for (;;) {
      std::this_thread::sleep_for(300ms);
      const auto now = count();
      if (now == last) return now;
      last = now;
    }
  };
  settled([&] { return sink_.Requests().size(); });
  const std::size_t lines_before = settled(lines);
  const std::size_t requests_before = sink_.Requests().size();
  for (int i = kMinutes; i < kMinutes + 20; ++i) {
    PublishMinute(i);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(Eventually([&] { return StoredMinutes() == kMinutes + 20; })) << vorka->Stderr();
  const std::size_t requests = settled([&] { return sink_.Requests().size(); });
  EXPECT_GT(requests, requests_before);
  EXPECT_TRUE(Eventually([&] { return lines() - lines_before == requests - requests_before; }))
      << lines() - lines_before << " lines for " << requests - requests_before << " requests";

  vorka->Kill();  // closes the pipe's write end, which ends the reader
  stop = true;
  reader.join();
  ::close(fds[0]);
}

}  // namespace
