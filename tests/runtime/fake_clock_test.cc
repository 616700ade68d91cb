/*
 * Tests a fake clock that keeps wall time and monotonic time apart, and a fake sleeper that
 * records each sleep_for call. Given a clock, the sleeper by default moves the clock forward by
 * the requested time. In kBlock mode it instead parks the calling thread until the test advances
 * the clock past its deadline. wait_for_sleepers and wait_for_calls let the test wait for a
 * sleeping thread to arrive before it advances time.
 */
#include "support/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/event.h"

namespace test_support {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(FakeClockTest, AdvanceMovesBothTimesAndSetWallOnlyWall) {
  FakeClock clock;
  const auto wall0 = clock.wall_now();
  const auto mono0 = clock.mono_now();
  clock.advance(seconds(5));
  EXPECT_EQ(clock.wall_now() - wall0, seconds(5));
  EXPECT_EQ(clock.mono_now() - mono0, seconds(5));
  // set_wall moves only wall time, here backwards, as a system clock change would; the monotonic
  // offset stays at 5 s.
  clock.set_wall(wall0 - seconds(60));
  EXPECT_EQ(clock.wall_now(), wall0 - seconds(60));
  EXPECT_EQ(clock.mono_now() - mono0, seconds(5));
}

TEST(FakeSleeperTest, AdvanceModeRecordsAndMovesTheClock) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  const auto mono0 = clock.mono_now();
  int hooked = 0;
  sleeper.set_on_sleep([&](runtime::Duration) { ++hooked; });
  sleeper.sleep_for(seconds(2));
  sleeper.sleep_for(seconds(3));
  sleeper.sleep_for(runtime::Duration(-1));  // recorded, no time passes
  EXPECT_THAT(sleeper.calls(), ElementsAre(seconds(2), seconds(3), runtime::Duration(-1)));
  EXPECT_EQ(clock.mono_now() - mono0, seconds(5));
  EXPECT_EQ(hooked, 3);

  // Built without a clock, the sleeper only records calls.
  FakeSleeper record_only;
  record_only.sleep_for(seconds(9));
  EXPECT_EQ(record_only.call_count(), 1u);
}

TEST(FakeSleeperTest, BlockModeWaitsUntilTheTestAdvancesTime) {
  FakeClock clock;
  FakeSleeper sleeper(clock, FakeSleeper::Mode::kBlock);
  std::atomic<bool> woke{false};
  std::thread sleeping([&] {
    sleeper.sleep_for(seconds(10));
    woke = true;
  });
  // The test waits until the thread is asleep. Advancing first would let the sleeper take its
  // deadline from the later time, so the advances below would not wake it.
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  clock.advance(seconds(9));
  EXPECT_EQ(sleeper.sleeping(), 1u);  // not yet due
  clock.advance(seconds(1));
  sleeping.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(sleeper.sleeping(), 0u);
  EXPECT_TRUE(sleeper.wait_for_calls(1));
}

TEST(FakeSleeperTest, BlockModeSleepsThroughAnyAdvanceOnTheLargestDuration) {
  // Duration::max() means "until the end of time": its deadline must not
  // wrap round into the past and release the sleeper at once.
  FakeClock clock;
  FakeSleeper sleeper(clock, FakeSleeper::Mode::kBlock);
  runtime::Event woke;
  std::thread sleeping([&] {
    sleeper.sleep_for(runtime::Duration::max());
    woke.set();
  });
  ASSERT_TRUE(sleeper.wait_for_calls(1));
  // A hundred years is far short of the deadline taken from Duration::max(), so the sleeper must
  // still be asleep.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(woke.wait(std::chrono::milliseconds(100)));
  // The clock stops at MonoTime::max(), which reaches even the sleeper's saturated deadline and
  // releases it.
  clock.advance(runtime::Duration::max());  // saturates at the end of time
  sleeping.join();
  EXPECT_EQ(clock.mono_now(), runtime::MonoTime::max());
}

}  // namespace
}  // namespace test_support
