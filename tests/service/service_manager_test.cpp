// The service tells the service manager that started it when it is ready,
// that its event loops turn and when it stops (systemd's notify protocol),
// here to a datagram socket the test holds in place of the manager's.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::kCandleChannel;

// A datagram socket in the abstract namespace, named as NOTIFY_SOCKET names one.
class NotifySocket {
 public:
  NotifySocket() : name_("vorka-notify-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());  // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Address() const { return "@" + name_; }

  // Receives until a message holds the line `state`; false after `timeout`.
  bool WaitFor(const std::string& state, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      bool found = false;
      std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
      for (std::string line; std::getline(lines, line);) {
        received_.push_back(line);
        found = found || line == state;
      }
      if (found) return true;
    }
  }

  // How many of the lines received so far are `state`.
  int Count(const std::string& state) const {
    int n = 0;
    for (const auto& line : received_) n += line == state;
    return n;
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

class ServiceManagerTest : public test_support::ServiceTest {
 protected:
  ServiceManagerTest() : ServiceTest(test_support::kE2eConfig) {}
};

TEST_F(ServiceManagerTest, ReadyOnceSubscribedWatchdogFromTheLoopsStoppingOnSigterm) {
  NotifySocket manager;
  // While the upstream answers nothing, the subscription cannot be up.
  upstream_.Pause();
  auto vorka = Start(
      {{"NOTIFY_SOCKET", manager.Address()}, {"WATCHDOG_USEC", "200000"}, {"VORKA_THREADS", "3"}});
  ASSERT_TRUE(vorka->WaitFor("vorka started", 20s)) << vorka->Stderr();
  // Every loop turns and feeds the watchdog, but the service is not ready.
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 10s));
  EXPECT_EQ(manager.Count("READY=1"), 0);
  upstream_.Resume();

  ASSERT_TRUE(manager.WaitFor("READY=1", 20s)) << vorka->Stderr();
  // Ready means subscribed, not about to be.
  const auto subscribers = up_.Command({"PUBSUB", "NUMSUB", kCandleChannel});
  ASSERT_EQ(subscribers.elements.size(), 2u);
  EXPECT_GE(subscribers.elements[1].integer, 1);
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 10s));

  vorka->Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 10s));
  EXPECT_EQ(vorka->WaitExit(20s), std::optional<int>(0));
  EXPECT_EQ(manager.Count("READY=1"), 1);
}

}  // namespace
