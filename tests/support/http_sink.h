#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// One request as the sink received it.
struct SinkRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The JSON text of each record the collector made of the body: the object,
  // or each element of an array; none for a request it refused.
  std::vector<std::string> records;
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::chrono::steady_clock::time_point at;

  // The first value of header `name` (case-insensitive), empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// How the sink treats a request, chosen separately for the first request of a
// connection and for its later ones.
enum class SinkReply {
  Collector,        // 201 for a JSON object or array sent as application/json, else 400
  CloseUnanswered,  // read the request, then close without sending a byte
  CloseMidAnswer,   // send the first bytes of a status line, then close
  Hang,             // never answer
};

struct HttpSinkOptions {
  std::string host = "127.0.0.1";  // a loopback address to listen on
  // Both set: the sink speaks HTTPS with this certificate and key (PEM files).
  std::string tls_cert = {};
  std::string tls_key = {};
};

// An in-process log collector with its own thread: records every request and
// answers like the collector, keeping connections alive.
class HttpSink {
 public:
  explicit HttpSink(HttpSinkOptions options = {});
  ~HttpSink();
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  // "host:port", without a scheme.
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  int port() const { return port_; }

  void SetReply(SinkReply first_on_connection, SinkReply later_on_connection);
  // Closes, without a word, every connection waiting for its next request, as
  // a server's idle timeout does.
  void DropIdleConnections();

  std::vector<SinkRequest> Requests() const;
  // The requests received since the last call, moved out of the sink, which
  // keeps no others: for a long run. Requests() and Records() then hold only
  // what came after; the counts of WaitForRequests and WaitForRecords go on.
  std::vector<SinkRequest> TakeRequests();
  // Every record received, in order, with the target of its request.
  std::vector<std::pair<std::string, std::string>> Records() const;
  int Connections() const;
  // Connections open right now, and the most that were ever open at once.
  int OpenConnections() const;
  int PeakOpenConnections() const;
  // Open connections holding a request that was never answered.
  int UnansweredConnections() const;
  // Wait until at least `n` requests, or records, arrived; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout);
  bool WaitForRecords(std::size_t n, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
