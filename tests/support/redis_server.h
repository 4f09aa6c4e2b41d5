#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_certificates.h"

namespace platform::redis {
class TlsContext;
}

namespace test_support {

// A loopback TCP port that nothing listens on right now (picked by the OS).
int FreePort();

struct RedisServerOptions {
  std::string password;  // non-empty: started with --requirepass
  int port = 0;          // 0: a free port
  // Every write in an append-only file (fsynced before the reply) in a
  // private directory, read back at each start; DEBUG is allowed locally.
  bool persistent = false;
  // Set: TLS only (--port 0, the port a TLS port) with the server
  // certificate and this CA; with tls_auth_clients, clients must present a
  // certificate signed by it.
  const TestCertificates* tls = nullptr;
  bool tls_auth_clients = false;
  // A Redis Cluster node (its own directory for the node's configuration
  // file), which fails over a primary silent for a second; not yet in a
  // cluster (RedisCluster joins them).
  bool cluster = false;
  // Non-zero: Redis's own pause while it reads its keys back at a start
  // (negative n: a microsecond's sleep every -n keys), so that a restarted
  // server answers -LOADING for a known while rather than however fast this
  // host reads; it then answers every 64 KiB read rather than every 2 MB, so
  // that its -LOADING comes well within a command's time limit.
  int key_load_delay = 0;
};

// A private redis-server child process on 127.0.0.1, persistence off unless
// asked for, its log discarded. A TLS server counts as started once its port
// takes connections. Started by the constructor, which throws
// std::runtime_error when the server does not answer PING in time. Killed on
// destruction.
class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Kills the server (SIGKILL, as a crash would) and waits for it to exit.
  void Stop();
  // Stops it if running and starts it again on the same port, with no data
  // unless persistent.
  void Restart();
  // The same without waiting for its first PONG: a persistent server answers
  // -LOADING while it reads its data back.
  void RestartWithoutWaiting();
  // SIGSTOP / SIGCONT: while paused the server keeps its connections and
  // accepts new ones, but answers nothing.
  void Pause();
  void Resume();

  bool running() const { return pid_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& password() const { return options_.password; }
  // What a client of a TLS server trusts and presents (the test client
  // certificate); null for a plain server.
  std::shared_ptr<platform::redis::TlsContext> ClientTls() const;

 private:
  void Launch();
  void Start();

  RedisServerOptions options_;
  std::string dir_ = "/tmp";  // the persistent server's own directory
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
