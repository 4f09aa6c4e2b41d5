/*
 * Runs redis-server as a child process on a loopback port and controls it with signals. Launch
 * turns the options into a command line and spawns the process; Start also waits until the port
 * answers, and both restarts are a Stop followed by one of the two on the same port. pid_ links
 * them: a positive value is a child still to be reaped, and without one Stop, Pause and Resume do
 * nothing. A persistent or cluster server has its own directory, emptied at construction and
 * removed at destruction, so its files outlive a restart.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/redis/tls.h"
#include "support/run_program.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One blocking PING (after AUTH when a password is set); true once the server
// answers PONG.
bool AnswersPing(int port, const std::string& password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Limits each recv to one second, so a server that accepts but stays silent fails this attempt
  // instead of blocking Start for good.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr = Loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request;
    if (!password.empty()) {
      request +=
          "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password.size()) + "\r\n" + password + "\r\n";
    }
    request += "*1\r\n$4\r\nPING\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buffer[256];
      // The answer may come in pieces, and AUTH's +OK precedes +PONG, so reading goes on until
      // PONG or a '-'. That sign starts an error such as -LOADING, which makes Start try again
      // until the data is loaded.
      while (answer.find("PONG") == std::string::npos && answer.find('-') == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
      ok = answer.find("+PONG") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

// A TLS server's port takes connections once its certificates are loaded.
bool Accepts(int port) {
  // Shows only that the port is listening: no handshake is made and no command sent.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("FreePort: socket failed");
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("FreePort: bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// port_ is set from options_, so options_ has to be declared before it in the class. The port is
// chosen once, which keeps the address the same across restarts.
RedisServer::RedisServer(RedisServerOptions options)
    : options_(std::move(options)), port_(options_.port != 0 ? options_.port : FreePort()) {
  if (options_.persistent || options_.cluster) {
    // Memory-backed where there is one: fsync at every write is then cheap.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    // Process id and port together keep apart the servers of one test program and those of
    // programs running beside it.
    dir_ = (base / ("vorka-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_)))
               .string();
    // Files left by an earlier process with the same id and port would otherwise be loaded as this
    // server's data.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  Start();
}

RedisServer::~RedisServer() {
  Stop();
  // Comes after Stop has reaped the process, so nothing is still writing there.
  if (options_.persistent || options_.cluster) std::filesystem::remove_all(dir_);
}

void RedisServer::Launch() {
  const std::string port = std::to_string(port_);
  // Staying in the foreground (--daemonize no) keeps the server our direct child, so pid_ is the
  // process that signals and waitpid reach. An empty --save turns snapshots off.
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   options_.tls ? "0" : port,
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--daemonize",
                                   "no",
                                   "--dir",
                                   dir_};
  if (options_.persistent) {
    // With an fsync at every write, an acknowledged write is in the append-only file even when
    // Stop kills the server.
    for (const char* arg :
         {"--appendonly", "yes", "--appendfsync", "always", "--enable-debug-command", "local"}) {
      args.emplace_back(arg);
    }
  } else {
    args.emplace_back("--appendonly");
    args.emplace_back("no");
  }
  // The delay stretches loading, and the smaller interval makes the server turn to its clients
  // more often meanwhile, so they get LOADING errors rather than silence.
  if (options_.key_load_delay != 0) {
    args.emplace_back("--key-load-delay");
    args.push_back(std::to_string(options_.key_load_delay));
    args.emplace_back("--loading-process-events-interval-bytes");
    args.emplace_back("65536");
  }
  if (options_.cluster) {
    // A replica syncs at once rather than after the default 5 s wait for others.
    for (const char* arg : {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                            "--cluster-node-timeout", "1000", "--repl-diskless-sync-delay", "0"}) {
      args.emplace_back(arg);
    }
  }
  // The plain port was set to 0 above, which disables it, so port_ speaks TLS only.
  if (const TestCertificates* certs = options_.tls) {
    for (const std::string& arg :
         {std::string("--tls-port"), port, std::string("--tls-cert-file"), certs->server_cert,
          std::string("--tls-key-file"), certs->server_key, std::string("--tls-ca-cert-file"),
          certs->ca_cert, std::string("--tls-auth-clients"),
          std::string(options_.tls_auth_clients ? "yes" : "no")}) {
      args.push_back(arg);
    }
  }
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int err = SpawnQuietly(std::move(args), null_fd, pid_);
  ::close(null_fd);
  if (err != 0) {
    // Keeps a later Stop from signalling a process that never started.
    pid_ = -1;
    throw std::runtime_error(std::string("RedisServer: cannot start redis-server: ") +
                             std::strerror(err));
  }
}

void RedisServer::Start() {
  Launch();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (options_.tls ? Accepts(port_) : AnswersPing(port_, options_.password)) return;
    int status = 0;
    // Reports a child that died early, for instance because its port was taken, without waiting
    // out the 10 s. This call reaps it, so pid_ must be cleared: the system may give the number to
    // another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("RedisServer: redis-server exited during start-up on port " +
                               std::to_string(port_));
    }
    std::this_thread::sleep_for(10ms);
  }
  // When the constructor called Start, the exception below means no destructor will run, so the
  // child has to be killed here.
  Stop();
  throw std::runtime_error("RedisServer: no PONG from port " + std::to_string(port_));
}

// SIGKILL also ends a paused server and leaves it no chance to save. Waiting for its end ensures
// the port is released before a restart binds it again.
void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::Restart() {
  Stop();
  Start();
}

// Returns while the server may still be starting or loading, so callers can meet refused
// connections or LOADING errors.
void RedisServer::RestartWithoutWaiting() {
  Stop();
  Launch();
}

std::shared_ptr<platform::redis::TlsContext> RedisServer::ClientTls() const {
  if (!options_.tls) return nullptr;
  platform::redis::TlsSettings settings;
  settings.ca_file = options_.tls->ca_cert;
  // Set whether or not tls_auth_clients is on; the server demands a client certificate only when
  // it is.
  settings.cert_file = options_.tls->client_cert;
  settings.key_file = options_.tls->client_key;
  settings.server_name = "127.0.0.1";
  auto [context, err] = platform::redis::TlsContext::Create(settings);
  if (!err.ok()) throw std::runtime_error("RedisServer: " + err.message());
  return context;
}

// A stopped process keeps its sockets: the kernel still completes new connections, but nothing is
// answered until Resume.
void RedisServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace test_support
