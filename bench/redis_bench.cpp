// Throughput of the Redis client: SETs from N concurrent coroutines through
// one shared client (automatic pipelining), against a private redis-server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using namespace std::chrono_literals;

// A redis-server child on a free loopback port, persistence off, for the
// whole run. (The test fixture lives in the test binary, so it is not linked here.)
class BenchServer {
 public:
  BenchServer() {
    port_ = FreePort();
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
        "--save",       "",       "--appendonly",        "no",     "--dir",
        "/tmp"};
    // The pointers refer into args, which must stay unchanged until exec. Both vectors are built
    // before the fork, so the child allocates nothing, and execvp needs the closing null.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      ::close_range(3, UINT_MAX, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // Polls until the server takes connections, for about 5 s at most (500 waits of 10 ms).
    for (int i = 0; i < 500 && !Accepts(); ++i) std::this_thread::sleep_for(10ms);
    if (!Accepts()) throw std::runtime_error("redis-server did not start");
  }
  ~BenchServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back.
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  // Each probe opens its own socket, since one whose connect failed cannot portably be tried
  // again.
  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

// Started on the first call, shared by every later run and killed when the static is destroyed at
// exit.
BenchServer& Server() {
  static BenchServer server;
  return server;
}

// Awaits each reply before sending the next SET, so a worker has at most one command in flight and
// the number of workers sets the concurrency. The shared pointers are taken by value, so the
// coroutine frame keeps both objects alive.
asio::awaitable<void> SetWorker(std::shared_ptr<Client> client, int task, int count,
                                std::shared_ptr<int> errors) {
  // About the size of a stored candle record.
  const std::string value(120, 'x');
  for (int i = 0; i < count; ++i) {
    Error err =
        co_await client->Set("bench:" + std::to_string(task) + ":" + std::to_string(i), value, 0s);
    // A plain int is enough: all workers run on the one thread that drives the io_context.
    if (!err.ok()) ++*errors;
  }
}

void BM_PipelinedSet(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kSetsPerIteration = 20000;
  // Each registered argument divides 20000 evenly, so a batch is the same size throughout: 1000
  // tasks send 20 SETs each.
  const int per_task = kSetsPerIteration / tasks;

  asio::io_context io;
  platform::redis::Options options;
  options.address = Server().address();
  auto client = Client::Create(io.get_executor(), options);
  auto errors = std::make_shared<int>(0);

  auto run_batch = [&] {
    // The completion handlers hold a reference to this local, which is valid because the lambda
    // returns only after the last of them has run.
    int left = tasks;
    for (int t = 0; t < tasks; ++t) {
      asio::co_spawn(io, SetWorker(client, t, per_task, errors),
                     [&left](std::exception_ptr) { --left; });
    }
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running the new workers. Counting workers, rather than calling run, ends the batch
    // even if the client still has work pending.
    io.restart();
    while (left > 0) io.run_one();
  };
  run_batch();  // connect and warm up outside the measurement
  // Counters are compared with this snapshot, which leaves the warm-up batch out.
  const auto before = client->stats();

  for (auto _ : state) run_batch();

  const auto after = client->stats();
  const double commands = static_cast<double>(after.commands - before.commands);
  const double writes = static_cast<double>(after.writes - before.writes);
  state.SetItemsProcessed(static_cast<std::int64_t>(commands));
  // Shows how well pipelining groups commands: 20000 commands in 400 writes give 50.
  state.counters["cmds_per_write"] = writes > 0 ? commands / writes : 0;
  // Unlike the two figures above, this includes failures from the warm-up batch.
  state.counters["errors"] = *errors;
  client->Close();
}

BENCHMARK(BM_PipelinedSet)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
