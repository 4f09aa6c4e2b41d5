// A stand-in log collector for the demo and the benchmark: answers like the
// collector (201 for JSON, 400 otherwise), prints its address on the first
// line and then one line per record taken in, "{target} {record}" (an array
// brings one per element), or with --timestamps "{received, Unix ns} {target}
// {record}". Refused requests go to standard error.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>

#include "support/http_sink.h"

int main(int argc, char** argv) {
  const bool timestamps = argc > 1 && std::strcmp(argv[1], "--timestamps") == 0;
  test_support::HttpSink sink;
  std::cout << sink.address() << std::endl;
  std::size_t shown = 0;
  for (;;) {
    sink.WaitForRequests(shown + 1, std::chrono::seconds(1));
    // Taken out, so that the sink holds only what has not been printed yet.
    const auto requests = sink.TakeRequests();
    shown += requests.size();
    // The sink stamps arrivals on the steady clock; the wall clock is what others compare.
    const auto wall = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    for (const auto& request : requests) {
      if (request.records.empty()) {
        std::cerr << "refused " << request.target << ' ' << request.body << '\n';
      }
      for (const auto& record : request.records) {
        if (timestamps) {
          auto at = wall - (steady - request.at);
          std::cout
              << std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()
              << ' ';
        }
        std::cout << request.target << ' ' << record << '\n';
      }
    }
    std::cout.flush();
  }
}
