/*
 * Makes one HTTP request to a local port for a test and returns its status and body; a failed
 * connection or an answer that is not HTTP/1.1 gives status 0.
 */
#pragma once

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace test_support {

struct HttpGot {
  int status = 0;  // 0: no answer
  std::string body;
};

// GET http://127.0.0.1:{port}{target} on a blocking socket, the connection
// closed after the answer.
inline HttpGot HttpGet(int port, const std::string& target) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string response;
  // Reads until the server closes, as the request asked, so `ec` normally ends as end of file and
  // is not checked.
  asio::read(socket, asio::dynamic_buffer(response), ec);
  const auto header_end = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 ") || header_end == std::string::npos) return {};
  // `HTTP/1.1 ` takes 9 characters, so the status is the next three.
  return {std::stoi(response.substr(9, 3)), response.substr(header_end + 4)};
}

}  // namespace test_support
