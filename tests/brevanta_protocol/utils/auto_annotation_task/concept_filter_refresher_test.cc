/*
 * Tests ConceptFilterRefresher's two jobs: a blocking wait until a time-of-day window opens, and a
 * background thread that re-checks the filter on an interval and reports each turn to inactive.
 * Each test wires a FakeClock into both a FakeStopWaiter and a ConceptFilter, then passes the
 * filter, a RecordingLogger, the interval and the waiter's wait function to the refresher. The
 * waiter records every requested timeout, and the expected step counts only add up if each wait
 * moves the fake clock forward by its timeout. In gated mode each wait blocks until release(), so
 * a test can step the background thread one pass at a time.
 */
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter_refresher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "support/background_errors.h"
#include "support/fake_clock.h"
#include "support/fake_stop_waiter.h"
#include "support/recording_logger.h"
#include "support/task_concepts.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::Level;
using runtime::Duration;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::FakeClock;
using test_support::FakeStopWaiter;
using test_support::RecordingLogger;
using test_support::task_concept;
using test_support::tod;
using test_support::window;
using ::testing::ElementsAre;

// Serves as 00:00 of the test day; at() measures every test time from it.
const runtime::WallTime kMidnight{std::chrono::seconds(1704153600)};

// For example, at(7, 57) is 7 hours and 57 minutes after kMidnight, and at(8, 59, 58) is two
// seconds before the window closes.
runtime::WallTime at(int h, int m = 0, int s = 0) { return kMidnight + hours(h) + minutes(m) + seconds(s); }

// One task concept active from 08:00 to 09:00 (both inclusive).
struct Fixture {
  // Defaults to free-running waits and a 5 second interval; the window's end is inclusive, so
  // 09:00:00 still counts as active.
  explicit Fixture(runtime::WallTime now, FakeStopWaiter::Mode mode = FakeStopWaiter::Mode::kFree,
                   Duration interval = seconds(5))
      : clock(now),
        waits(clock, mode),
        filter(std::vector<api::TaskConcept>{task_concept({.id = "a", .window = window(tod(8), tod(9))})}, clock),
        refresher(filter, logger, interval, {}, waits.waiter()) {}

  FakeClock clock;
  FakeStopWaiter waits;
  RecordingLogger logger;
  ConceptFilter filter;
  // Members are built in declaration order and destroyed in reverse, so the refresher, declared
  // last, goes first and joins its thread while the filter, logger and clock are still alive.
  ConceptFilterRefresher refresher;
};

// ---------------------------------------------------------------------------
// Activation wait

TEST(ActivationWait, ActiveAtOnceSaysNothing) {
  // At 08:30 the window is already open, so the wait returns true at once, with no log line, no
  // callback and no timeout.
  Fixture f(at(8, 30));
  int callbacks = 0;
  EXPECT_TRUE(f.refresher.wait_for_task_activation(minutes(10), seconds(5), [&] { ++callbacks; }));
  EXPECT_TRUE(f.logger.lines().empty());
  EXPECT_EQ(callbacks, 0);
  EXPECT_TRUE(f.waits.timeouts().empty());
}

TEST(ActivationWait, WaitsInStepsUntilTheWindowOpens) {
  Fixture f(at(7, 57));
  int callbacks = 0;
  // From 07:57 the window is 180 s away; at 5 s per step that is 36 waits, with the callback run
  // once per step.
  EXPECT_TRUE(f.refresher.wait_for_task_activation(minutes(10), seconds(5), [&] { ++callbacks; }));
  // 3 minutes in steps of 5 seconds.
  EXPECT_EQ(f.waits.timeouts(), std::vector<Duration>(36, seconds(5)));
  EXPECT_EQ(callbacks, 36);
  const auto warnings = f.logger.messages(Level::warning);
  // One "not active" line plus one countdown before each of the 36 waits, counting down from
  // 0:03:00 to 0:00:05.
  ASSERT_EQ(warnings.size(), 37u);
  EXPECT_EQ(warnings[0], "Task is not active based on time_of_day_range.");
  EXPECT_EQ(warnings[1], "Task is scheduled to start in 0:03:00.");
  EXPECT_EQ(warnings[2], "Task is scheduled to start in 0:02:55.");
  EXPECT_EQ(warnings[36], "Task is scheduled to start in 0:00:05.");
  EXPECT_THAT(f.logger.messages(Level::info), ElementsAre("Task is now active based on time_of_day_range."));
}

TEST(ActivationWait, StepLengthAndLimits) {
  // Each step lasts the interval, capped at the time left: with no interval there is one wait for
  // the whole remainder. A remainder equal to max_wait is still waited, while 2 hours against a 10
  // minute limit returns false without any wait. A zero interval is raised to 1 s, so from
  // 07:59:58 it takes two waits.
  const struct {
    const char* name;
    runtime::WallTime now;
    Duration max_wait;
    std::optional<Duration> wait_interval;
    bool result;
    std::vector<Duration> waits;
    std::string last_warning;
  } cases[] = {
      {"no_interval_one_step", at(7, 57), minutes(10), std::nullopt, true, {minutes(3)},
       "Task is scheduled to start in 0:03:00."},
      {"interval_not_shorter", at(7, 57), minutes(10), minutes(3), true, {minutes(3)},
       "Task is scheduled to start in 0:03:00."},
      {"wait_equal_to_max_is_waited", at(7, 50), minutes(10), std::nullopt, true, {minutes(10)},
       "Task is scheduled to start in 0:10:00."},
      {"too_far", at(6), minutes(10), seconds(5), false, {},
       "Task is not active based on time_of_day_range. Next active time is in 2:00:00, which is longer than the "
       "max wait time of 0:10:00."},
      {"zero_interval_gets_the_floor", at(7, 59, 58), minutes(10), Duration::zero(), true, {seconds(1), seconds(1)},
       "Task is scheduled to start in 0:00:01."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.now);
    int callbacks = 0;
    EXPECT_EQ(f.refresher.wait_for_task_activation(c.max_wait, c.wait_interval, [&] { ++callbacks; }), c.result);
    EXPECT_EQ(f.waits.timeouts(), c.waits);
    EXPECT_EQ(callbacks, static_cast<int>(c.waits.size()));
    EXPECT_EQ(f.logger.messages(Level::warning).back(), c.last_warning);
  }
}

// With an exclusive start, 08:00:00 itself is outside the window. The time left rounds to zero, so
// the refresher waits a single Duration(1) tick and logs a countdown of 0:00:00.
TEST(ActivationWait, ExclusiveStartStepsOneMicrosecond) {
  FakeClock clock(at(8));
  FakeStopWaiter waits(clock);
  RecordingLogger logger;
  ConceptFilter filter(
      std::vector<api::TaskConcept>{task_concept({.id = "a", .window = window(tod(8), tod(9), false, true)})},
      clock);
  ConceptFilterRefresher refresher(filter, logger, seconds(5), {}, waits.waiter());
  EXPECT_TRUE(refresher.wait_for_task_activation(minutes(10), seconds(5)));
  EXPECT_EQ(waits.timeouts(), std::vector<Duration>{Duration(1)});
  EXPECT_TRUE(logger.contains("Task is scheduled to start in 0:00:00."));
}

// From 23:00 to the normalised 23:30 start is 30 minutes: six 5 minute waits, six callbacks and
// seven warnings, counting the first "not active" line.
TEST(ActivationWait, AStartOutsideTheDayIsWaitedForLikeItsTimeOfDay) {
  // A start of -00:30:00 is 23:30:00: from 23:00, six steps of five minutes.
  FakeClock clock(at(23));
  FakeStopWaiter waits(clock);
  RecordingLogger logger;
  ConceptFilter filter(
      std::vector<api::TaskConcept>{task_concept({.id = "a", .window = window(tod(0, -30), tod(1))})}, clock);
  ConceptFilterRefresher refresher(filter, logger, seconds(5), {}, waits.waiter());
  // A wait that goes wrong steps without end; stop it after many steps.
  waits.set_on_wait([&](Duration) {
    // Stopping at the 1000th wait makes a runaway loop end and fail the step count instead of
    // hanging the test.
    if (waits.timeouts().size() == 1000) refresher.stop(false);
  });
  int callbacks = 0;
  EXPECT_TRUE(refresher.wait_for_task_activation(hours(1), minutes(5), [&] { ++callbacks; }));
  EXPECT_EQ(waits.timeouts(), std::vector<Duration>(6, minutes(5)));
  EXPECT_EQ(callbacks, 6);
  EXPECT_EQ(logger.messages(Level::warning).size(), 7u);
  // The filter reports the negative start as its time of day, 23:30.
  ASSERT_TRUE(filter.next_active_time_of_day());
  EXPECT_EQ(filter.next_active_time_of_day()->ShortDebugString(), tod(23, 30).ShortDebugString());
}

TEST(ActivationWait, StopEndsTheWait) {
  {
    // Stopping from inside the second wait ends the wait with false and no "now active" line.
    Fixture f(at(7, 57));
    f.waits.set_on_wait([&](Duration) {
      if (f.waits.timeouts().size() == 2) f.refresher.stop(false);
    });
    EXPECT_FALSE(f.refresher.wait_for_task_activation(minutes(10), seconds(5)));
    EXPECT_EQ(f.waits.timeouts().size(), 2u);
    EXPECT_TRUE(f.logger.messages(Level::info).empty());
  }
  {
    Fixture f(at(7, 57));
    // A refresher stopped before the call returns false while the window is shut.
    f.refresher.stop(true);
    EXPECT_FALSE(f.refresher.wait_for_task_activation(minutes(10), seconds(5)));
  }
  {
    Fixture f(at(8, 57));
    // Yet at 08:57 the window is open, so no wait is needed and the result is true despite the
    // stop.
    f.refresher.stop(true);
    EXPECT_TRUE(f.refresher.wait_for_task_activation(minutes(10), seconds(5)));
  }
}

TEST(ActivationWait, EmptyFilterFailsAfterItsFirstWarning) {
  FakeClock clock(at(8));
  FakeStopWaiter waits(clock);
  RecordingLogger logger;
  ConceptFilter filter(std::vector<api::TaskConcept>{}, clock);
  ConceptFilterRefresher refresher(filter, logger, seconds(5), {}, waits.waiter());
  // An empty filter is never active: the first warning is logged, then RuntimeError is thrown
  // before any countdown.
  EXPECT_THROW(refresher.wait_for_task_activation(minutes(10)), runtime::RuntimeError);
  EXPECT_THAT(logger.messages(), ElementsAre("Task is not active based on time_of_day_range."));
}

// ---------------------------------------------------------------------------
// Refresher thread

TEST(RefresherThread, ReportsEachTurnToInactiveAndSurvivesAThrowingCallback) {
  // Gathers errors reported from background threads; the callback's exception must not show up
  // here.
  test_support::BackgroundErrorCapture background;
  Fixture f(at(8, 59, 58), FakeStopWaiter::Mode::kGated);
  std::atomic<int> calls{0};
  f.refresher.set_inactive_callback([&] {
    // Only the first call throws; the refresher logs a retry and keeps its thread running.
    if (++calls == 1) throw runtime::Error("notice failed");
  });
  f.refresher.start();
  // Waits until the thread blocks in its nth wait, releases it, and waits for the next wait, so
  // each pass is exactly one 5 s refresh. The first pass moves 08:59:58 to 09:00:03, past the
  // inclusive end.
  const auto pass = [&](size_t n) {
    ASSERT_TRUE(f.waits.wait_for_waits(n));
    f.waits.release();
    ASSERT_TRUE(f.waits.wait_for_waits(n + 1));
  };

  pass(1);  // 09:00:03: inactive; the callback throws
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(f.logger.messages(Level::warning), std::vector<std::string>{"Task became inactive due to time_of_day_range."});
  EXPECT_TRUE(f.logger.contains("Time-of-day refresh failed; retrying in 0:00:05"));
  pass(2);  // still inactive: nothing
  EXPECT_EQ(calls.load(), 1);
  // Setting the clock back reopens the window; becoming active produces neither callback nor
  // warning.
  f.clock.set_wall(at(8, 30));
  pass(3);  // active again: nothing
  EXPECT_EQ(calls.load(), 1);
  f.clock.set_wall(at(10));
  pass(4);  // inactive again: one more warning and call
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(f.logger.messages(Level::warning).size(), 2u);

  f.refresher.stop(true);
  // Four released waits plus the one the thread was blocked in when stopped make five.
  EXPECT_EQ(f.waits.timeouts(), std::vector<Duration>(5, seconds(5)));
  EXPECT_TRUE(background.reports().empty());
}

TEST(RefresherThread, IntervalFloorStartOnceAndStopFromTheCallback) {
  // A zero interval is replaced by kMinInterval, with a warning naming both values.
  Fixture f(at(8, 59, 58), FakeStopWaiter::Mode::kGated, Duration::zero());
  EXPECT_EQ(f.refresher.interval(), ConceptFilterRefresher::kMinInterval);
  EXPECT_TRUE(f.logger.contains("interval must be greater than 0 (got 0:00:00); using 0:00:01"));

  std::atomic<bool> stopped{false};
  f.refresher.set_inactive_callback([&] {
    // Inside the callback the code runs on the refresher's own thread, so it requests the stop
    // without waiting for the join.
    f.refresher.stop(false);
    stopped = true;
  });
  f.refresher.start();
  // A second start on a running refresher is refused.
  EXPECT_THROW(f.refresher.start(), runtime::RuntimeError);
  // Two one-second passes reach 09:00:00 (inclusive end: still active), then
  // 09:00:01: inactive, and the callback stops the refresher.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(f.waits.wait_for_waits(n));
    f.waits.release();
  }
  ASSERT_TRUE(f.waits.wait_for_waits(4));
  f.refresher.stop(true);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(f.waits.timeouts().size(), 4u);
}

TEST(RefresherThread, StopWithoutWaitReturnsAndDestructorJoins) {
  auto f = std::make_unique<Fixture>(at(8, 30), FakeStopWaiter::Mode::kGated);
  // stop(true) before start has no thread to join and still returns.
  f->refresher.stop(true);  // before start: joins nothing
  f = std::make_unique<Fixture>(at(8, 30), FakeStopWaiter::Mode::kGated);
  f->refresher.start();
  ASSERT_TRUE(f->waits.wait_for_waits(1));
  f->refresher.stop(false);
  // The refresher is destroyed first and joins a thread that stop(false) has already let out of
  // its wait.
  f.reset();  // joins the thread, which left its wait
}

}  // namespace
}  // namespace brevanta_protocol
