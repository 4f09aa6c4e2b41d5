// A stand-in log collector for the demo: answers like the collector (201 for
// JSON, 400 otherwise), prints its address on the first line and then one
// line per request received: "{target} {body}".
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
      std::cout << requests[shown].target << ' ' << requests[shown].body << '\n';
    }
    std::cout.flush();
  }
}
