#include "shipping/collector_silence.h"

#include <gtest/gtest.h>

#include <chrono>

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = CollectorSilence::Clock;

// Silent from the first offer since the last answer; an answer ends it until
// the next offer.
TEST(CollectorSilenceTest, RunsFromTheFirstOfferSinceTheLastAnswer) {
  const Clock::time_point t0 = Clock::now();
  CollectorSilence silence;
  EXPECT_EQ(silence.At(t0 + 10s), Clock::duration::zero());

  silence.Offered(t0);
  silence.Offered(t0 + 2s);  // the silence goes on from the first
  EXPECT_EQ(silence.At(t0 + 10s), 10s);
  EXPECT_EQ(silence.At(t0 - 1s), Clock::duration::zero());  // a reader's clock read earlier

  silence.Answered();
  EXPECT_EQ(silence.At(t0 + 20s), Clock::duration::zero());
  silence.Offered(t0 + 21s);
  EXPECT_EQ(silence.At(t0 + 27s), 6s);
}

}  // namespace
}  // namespace core
