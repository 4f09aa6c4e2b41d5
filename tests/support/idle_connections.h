#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace test_support {

// Raises this process's soft limit on open descriptors to the hard limit;
// false when even that leaves fewer than `needed`.
inline bool RaiseOpenFileLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

// `count` TCP connections to 127.0.0.1:{port} that never send a byte, held
// open on this side until destroyed.
class IdleConnections {
 public:
  IdleConnections(unsigned short port, std::size_t count) {
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    sockets_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sockets_.emplace_back(io_).connect(server);
  }

  // How many the server has not closed yet: a closed one reads end-of-file or
  // a reset.
  std::size_t StillOpen() {
    std::vector<pollfd> fds;
    for (auto& socket : sockets_) fds.push_back({socket.native_handle(), POLLIN | POLLRDHUP, 0});
    ::poll(fds.data(), fds.size(), 0);
    std::size_t open = 0;
    for (const pollfd& fd : fds) open += fd.revents == 0 ? 1 : 0;
    return open;
  }

 private:
  boost::asio::io_context io_;
  std::vector<boost::asio::ip::tcp::socket> sockets_;
};

}  // namespace test_support
