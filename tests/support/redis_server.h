#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

// A loopback TCP port that nothing listens on right now (picked by the OS).
int FreePort();

struct RedisServerOptions {
  std::string password;  // non-empty: started with --requirepass
  int port = 0;          // 0: a free port
};

// A private redis-server child process on 127.0.0.1, persistence off, its log
// discarded. Started by the constructor, which throws std::runtime_error when
// the server does not answer PING in time. Killed on destruction.
class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Kills the server (SIGKILL, as a crash would) and waits for it to exit.
  void Stop();
  // Stops it if running and starts a fresh one, with no data, on the same port.
  void Restart();
  // SIGSTOP / SIGCONT: while paused the server keeps its connections and
  // accepts new ones, but answers nothing.
  void Pause();
  void Resume();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& password() const { return options_.password; }

 private:
  void Start();

  RedisServerOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
