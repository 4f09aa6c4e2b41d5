// A stand-in log collector for the demo and the benchmark: answers like the
// collector (201 for JSON, 400 otherwise), prints its address on the first
// line and then one line per record taken in, "{target} {record}" (an array
// brings one per element). Refused requests go to standard error.
#include <chrono>
#include <cstddef>
#include <iostream>

#include "support/http_sink.h"

int main() {
  test_support::HttpSink sink;
  std::cout << sink.address() << std::endl;
  std::size_t shown = 0;
  for (;;) {
    sink.WaitForRequests(shown + 1, std::chrono::seconds(1));
    const auto requests = sink.Requests();
    for (; shown < requests.size(); ++shown) {
      const auto& request = requests[shown];
      if (request.records.empty()) {
        std::cerr << "refused " << request.target << ' ' << request.body << '\n';
      }
      for (const auto& record : request.records)
        std::cout << request.target << ' ' << record << '\n';
    }
    std::cout.flush();
  }
}
