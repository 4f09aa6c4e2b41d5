#include "platform/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A reader that stops: writes go on returning at once, what does not fit is
// dropped and counted, and what was accepted arrives whole and in order.
TEST(LineWriterTest, UnreadPipeCostsLinesNeverTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<int> accepted;
  std::uint64_t dropped = 0;
  {
    LineWriter writer(fds[1], 4096);
    const std::string pad(90, 'x');
    for (int i = 0; i < 3000; ++i) {  // some 300 KB: more than the pipe and the buffer
      if (writer.Write(std::to_string(i) + " " + pad)) {
        accepted.push_back(i);
      } else {
        ++dropped;
      }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(writer.Dropped(), dropped);

    std::string text;
    std::thread reader([&] {
      char chunk[65536];
      for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
      }
    });
    writer.Flush();
    // The reader keeps up now: nothing more is lost.
    for (int i = 3000; i < 3100; ++i) {
      ASSERT_TRUE(writer.Write(std::to_string(i) + " " + pad));
      accepted.push_back(i);
      writer.Flush();
    }
    ::close(fds[1]);
    reader.join();
    std::istringstream lines(text);
    std::vector<int> got;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.size(), line.find(' ') + 1 + pad.size()) << line;
      got.push_back(std::stoi(line));
    }
    EXPECT_EQ(got, accepted);
    EXPECT_EQ(writer.Dropped(), dropped);
  }
  ::close(fds[0]);
}

// A flush with a deadline gives up on a reader who does not read, and the
// writer still ends once that reader has gone.
TEST(LineWriterTest, FlushUntilGivesUpOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  LineWriter writer(fds[1], 4096);
  ASSERT_TRUE(writer.Write("waits"));
  EXPECT_FALSE(writer.FlushUntil(std::chrono::steady_clock::now() + 50ms));
  ::close(fds[0]);
  EXPECT_TRUE(writer.FlushUntil(std::chrono::steady_clock::now() + 10s));
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform
