// A burst of one warning is logged once per interval, with its count, and no
// event is lost from the counts.
#include "brevanta_protocol/utils/log_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/fake_clock.h"

namespace brevanta_protocol {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, ABurstIsOneLineNowAndOneWithItsCountAfterTheInterval) {
  test_support::FakeClock clock;
  LogThrottle throttle(10s, clock);
  EXPECT_EQ(throttle.due_at(), std::nullopt);
  const runtime::MonoTime first_line_at = clock.mono_now();

  // The first event is logged at once, as it is.
  LogThrottle::Report first = throttle.event("call 1 cancelled.");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.line(), "call 1 cancelled.");

  // The rest of the burst is counted, and not due before the interval ends.
  for (int n = 2; n <= 256; ++n) {
    clock.advance(20ms);
    EXPECT_FALSE(throttle.event("call " + std::to_string(n) + " cancelled.")) << n;
  }
  EXPECT_FALSE(throttle.take_due());
  EXPECT_EQ(throttle.due_at(), first_line_at + 10s);
  clock.advance(10s);
  // Then the owner's look logs them, with the latest event's text.
  LogThrottle::Report rest = throttle.take_due();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest.count, 255u);
  EXPECT_EQ(rest.line(), "call 256 cancelled. [255 times in 15.1 s]");
  EXPECT_FALSE(throttle.take_due()) << "a count was handed out twice";
  EXPECT_EQ(throttle.due_at(), std::nullopt);
  EXPECT_FALSE(throttle.take_all());

  // An event after a quiet interval is logged at once again; one within the
  // interval waits for the next line, which counts it with its own event.
  clock.advance(30s);
  EXPECT_EQ(throttle.event("a").line(), "a");
  clock.advance(1s);
  EXPECT_FALSE(throttle.event("b"));
  clock.advance(10s);
  EXPECT_EQ(throttle.event("c").line(), "c [2 times in 11.0 s]");

  // At its end the owner takes what is left, whatever the time.
  clock.advance(1s);
  EXPECT_FALSE(throttle.event("d"));
  EXPECT_FALSE(throttle.take_due());
  EXPECT_EQ(throttle.take_all().line(), "d");
}

}  // namespace
}  // namespace brevanta_protocol
