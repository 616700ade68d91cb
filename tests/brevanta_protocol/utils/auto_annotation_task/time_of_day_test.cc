/*
 * Tests the time-of-day helpers. These decide whether a TimeOfDayRange is active at a given time,
 * how long it is until it becomes active, how an out-of-range TimeOfDay is folded into one day,
 * and what the current UTC time of a clock is. ConceptFilter builds on these over a list of task
 * concepts. Its tests check that the next activation is the shortest wait among the concepts, how
 * empty lists and windowless concepts behave, and that the active set is a snapshot. The snapshot
 * is replaced whole only when `refresh_active_configs` is called, and concurrent readers see only
 * complete sets.
 */
#include "brevanta_protocol/utils/auto_annotation_task/time_of_day.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"
#include "support/fake_clock.h"
#include "support/task_concepts.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using runtime::Duration;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::FakeClock;
using test_support::task_concept;
using test_support::tod;
using test_support::window;

// Midnight UTC of the fake clock's default day.
const runtime::WallTime kMidnight{std::chrono::seconds(1704153600)};

// Builds a wall time on the fake clock's default day by adding each part to kMidnight; `extra`
// carries any sub-second part.
runtime::WallTime at(int h, int m = 0, int s = 0, Duration extra = Duration::zero()) {
  return kMidnight + hours(h) + minutes(m) + seconds(s) + extra;
}

// The two flags of `window` make the start and the end inclusive, as the row names show. A 00:00
// to 00:00 range with both ends exclusive counts as unset and is active at any time, while 00:00
// to 06:00 is a real window. A start later than the end wraps over midnight. Equal bounds match
// only that exact instant, and only when both ends are inclusive.
TEST(TimeOfDay, WindowsWrapEqualBoundsAndInclusivity) {
  const auto office = [](bool si, bool ei) { return window(tod(8), tod(17), si, ei); };
  const auto night = [](bool si, bool ei) { return window(tod(22), tod(6), si, ei); };
  const struct {
    const char* name;
    api::TimeOfDayRange range;
    api::TimeOfDay at;
    bool active;
  } cases[] = {
      {"unset_exclusive_any_time", window(tod(0), tod(0), false, false), tod(13, 14, 15), true},
      {"unset_at_midnight", window(tod(0), tod(0), false, false), tod(0), true},
      {"office_noon", office(false, false), tod(12), true},
      {"office_evening", office(true, true), tod(18), false},
      {"office_start_inclusive", office(true, false), tod(8), true},
      {"office_start_exclusive", office(false, true), tod(8), false},
      {"office_end_inclusive", office(false, true), tod(17), true},
      {"office_end_exclusive", office(true, false), tod(17), false},
      {"night_late", night(false, false), tod(23), true},
      {"night_early", night(false, false), tod(5), true},
      {"night_noon", night(true, true), tod(12), false},
      {"night_start_inclusive", night(true, false), tod(22), true},
      {"night_start_exclusive", night(false, true), tod(22), false},
      {"night_end_inclusive", night(false, true), tod(6), true},
      {"night_end_exclusive", night(true, false), tod(6), false},
      {"midnight_to_six_is_not_unset", window(tod(0), tod(6), true, false), tod(6), false},
      {"midnight_to_six_inclusive_end", window(tod(0), tod(6), true, true), tod(6), true},
      {"midnight_to_six_after", window(tod(0), tod(6), true, true), tod(6, 0, 0, 1000), false},
      {"equal_bounds_both_inclusive", window(tod(9), tod(9), true, true), tod(9), true},
      {"equal_bounds_one_exclusive", window(tod(9), tod(9), true, false), tod(9), false},
      {"equal_bounds_other_time", window(tod(9), tod(9), true, true), tod(9, 0, 1), false},
      {"nanos_start_after_whole_second", window(tod(8, 0, 0, 500000000), tod(9), true, true), tod(8), false},
      {"nanos_start_reached", window(tod(8, 0, 0, 500000000), tod(9), true, true), tod(8, 0, 0, 500000000),
       true},
  };
  // The row name goes into each failure message so that a failing case can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(_is_time_of_day_range_active_at(&c.range, c.at), c.active) << c.name;
  }
  // A null range is treated as no restriction, so it is active at any time.
  EXPECT_TRUE(_is_time_of_day_range_active_at(nullptr, tod(3)));
}

// The wait is zero inside the window. Otherwise it runs to the next start, on the following day if
// today's start has passed: at 09:00, an 08:00 start is 23 h away. A start at 1600 ns past 08:00,
// seen from 08:00, gives a wait rounded to 2 µs.
TEST(TimeOfDay, TimeUntilActive) {
  const struct {
    const char* name;
    api::TimeOfDayRange range;
    api::TimeOfDay now;
    Duration wait;
  } cases[] = {
      {"an_hour_before", window(tod(8), tod(8, 30)), tod(7), hours(1)},
      {"past_end_waits_for_tomorrow", window(tod(8), tod(8, 30)), tod(9), hours(23)},
      {"inside", window(tod(8), tod(8, 30)), tod(8, 15), Duration::zero()},
      {"at_exclusive_start", window(tod(8), tod(8, 30), false, true), tod(8), Duration::zero()},
      {"half_second_start", window(tod(8, 0, 0, 500000000), tod(9)), tod(8), milliseconds(500)},
      {"microsecond_rounding", window(tod(8, 0, 0, 1600), tod(9)), tod(8), microseconds(2)},
      {"wrapping_inside", window(tod(22), tod(6)), tod(1), Duration::zero()},
      {"wrapping_before", window(tod(22), tod(6)), tod(12), hours(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_time_until_time_of_day_range_active(&c.range, c.now), c.wait) << c.name;
  }
  // This is the "at_exclusive_start" row: the wait there is zero although the range is not yet
  // active at that instant.
  EXPECT_FALSE(_is_time_of_day_range_active_at(&cases[3].range, cases[3].now));
}

// Bounds outside one day are folded into it before any comparison. A start of 25 h reads as 01:00,
// so at 00:30 the wait is 30 min, and 7 h 90 min reads as 08:30. For the -00:30 to 01:00 window at
// 01:00:01, the next start at 23:30 is 22 h 29 min 59 s away. A -1 s start is 07:59:59 exclusive,
// which again gives a zero wait while inactive.
TEST(TimeOfDay, BoundsOutsideOneDayAreReadWithinIt) {
  const struct {
    const char* name;
    api::TimeOfDayRange range;
    api::TimeOfDay now;
    bool active;
    Duration wait;
  } cases[] = {
      // A start of -00:30:00 is 23:30:00.
      {"negative_start_before", window(tod(0, -30), tod(1)), tod(23), false, minutes(30)},
      {"negative_start_reached", window(tod(0, -30), tod(1)), tod(23, 30), true, Duration::zero()},
      {"negative_start_inside_after_midnight", window(tod(0, -30), tod(1)), tod(0, 30), true, Duration::zero()},
      {"negative_start_after_end", window(tod(0, -30), tod(1)), tod(1, 0, 1), false,
       hours(22) + minutes(29) + seconds(59)},
      {"start_past_a_day", window(tod(25), tod(2)), tod(0, 30), false, minutes(30)},
      {"start_days_ahead", window(tod(24 * 3 + 8), tod(9)), tod(7), false, hours(1)},
      {"end_at_24_is_midnight", window(tod(8), tod(24)), tod(23, 59, 59), true, Duration::zero()},
      {"end_at_24_before_start", window(tod(8), tod(24)), tod(7), false, hours(1)},
      {"whole_day_by_24", window(tod(0), tod(24), false, false), tod(13), true, Duration::zero()},
      {"minutes_past_an_hour", window(tod(7, 90), tod(9)), tod(8), false, minutes(30)},
      {"negative_nanos", window(tod(8, 0, 0, -500000000), tod(9)), tod(7, 59, 59), false, milliseconds(500)},
      {"negative_seconds_at_exclusive_start", window(tod(8, 0, -1), tod(9), false, true), tod(7, 59, 59), false,
       Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_is_time_of_day_range_active_at(&c.range, c.now), c.active);
    EXPECT_EQ(_time_until_time_of_day_range_active(&c.range, c.now), c.wait);
  }
  // Folding carries overflow between fields and wraps hours into one day. -49 h is -3 × 24 + 23,
  // so it reads as 23 h, and 2000000000 ns carries into 2 s. The maximum int of hours leaves 7
  // after dividing by 24. The all-minimum row can only be checked against its own folding; it
  // still has to land within one day.
  const struct {
    api::TimeOfDay tod;
    api::TimeOfDay in_day;
  } moves[] = {
      {tod(0, -30), tod(23, 30)},
      {tod(24), tod(0)},
      {tod(-49, 0, 0, 1), tod(23, 0, 0, 1)},
      {tod(0, 0, 0, -1), tod(23, 59, 59, 999999999)},
      {tod(1, 0, 0, 2000000000), tod(1, 0, 2)},
      {tod(std::numeric_limits<int>::max()), tod(7)},
      {tod(std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), std::numeric_limits<int>::min(),
           std::numeric_limits<int>::min()),
       _time_of_day_in_one_day(tod(std::numeric_limits<int>::min(), std::numeric_limits<int>::min(),
                                   std::numeric_limits<int>::min(), std::numeric_limits<int>::min()))},
      {tod(13, 5, 7, 250001000), tod(13, 5, 7, 250001000)},
  };
  // Besides matching the expected fields, every folded value has to convert to a number of seconds
  // in [0, kSecondsPerDay).
  for (const auto& m : moves) {
    const api::TimeOfDay in_day = _time_of_day_in_one_day(m.tod);
    EXPECT_EQ(in_day.ShortDebugString(), m.in_day.ShortDebugString()) << m.tod.ShortDebugString();
    EXPECT_GE(_time_of_day_to_seconds(in_day), 0.0);
    EXPECT_LT(_time_of_day_to_seconds(in_day), kSecondsPerDay);
  }
}

// `_now_tod` reads the clock's wall time as UTC and turns microseconds into nanos: 250001 µs
// becomes 250001000. The conversion to seconds adds every field: 1 h 2 min 3.5 s is 3600 + 120 + 3
// + 0.5 = 3723.5.
TEST(TimeOfDay, NowIsUtcWithMicrosecondNanos) {
  FakeClock clock(at(13, 5, 7, microseconds(250001)));
  const api::TimeOfDay now = _now_tod(clock);
  EXPECT_EQ(now.hours(), 13);
  EXPECT_EQ(now.minutes(), 5);
  EXPECT_EQ(now.seconds(), 7);
  EXPECT_EQ(now.nanos(), 250001000);
  EXPECT_DOUBLE_EQ(_time_of_day_to_seconds(tod(1, 2, 3, 500000000)), 3723.5);
}

// The clock reads 10:00, so no window is open yet, and the result is the smallest wait over all
// concepts.
TEST(TimeOfDay, NextActivationTakesTheFirstShortestWait) {
  FakeClock clock(at(10));
  {
    // Waits of 2 hours, 30 minutes and 30 minutes.
    std::vector<api::TaskConcept> concepts = {
        task_concept({.id = "a", .window = window(tod(12), tod(13))}),
        task_concept({.id = "b", .window = window(tod(10, 30, 0, 250000000), tod(11))}),
        task_concept({.id = "c", .window = window(tod(10, 30, 0, 250000000), tod(10, 45))}),
    };
    // Concept "c" has its end edited in the message after it is built, to 10:50, which leaves its
    // start, and so its wait, equal to "b"'s.
    concepts[2].mutable_auto_annotation_config()->mutable_time_of_day_range()->mutable_end()->set_minutes(50);
    ConceptFilter filter(concepts, clock);
    EXPECT_FALSE(filter.is_active());
    EXPECT_EQ(filter.time_until_active(), minutes(30) + milliseconds(250));
    auto next = filter.next_active_time_of_day();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->ShortDebugString(), tod(10, 30, 0, 250000000).ShortDebugString());
  }
  {
    // With no concepts there is nothing to wait for, so the filter is inactive and both queries
    // return nullopt.
    ConceptFilter empty(std::vector<api::TaskConcept>{}, clock);
    EXPECT_FALSE(empty.is_active());
    EXPECT_EQ(empty.time_until_active(), std::nullopt);
    EXPECT_EQ(empty.next_active_time_of_day(), std::nullopt);
  }
  {
    // Concepts without a window are always active, so the wait is zero and the next active time of
    // day is 00:00.
    std::vector<api::TaskConcept> concepts = {task_concept({.id = "a"}), task_concept({.id = "b"})};
    ConceptFilter unset(concepts, clock);
    EXPECT_TRUE(unset.is_active());
    EXPECT_EQ(unset.time_until_active(), Duration::zero());
    EXPECT_EQ(unset.next_active_time_of_day()->ShortDebugString(), tod(0).ShortDebugString());
  }
}

// At 08:30, "morning" and the windowless "always" are active and "evening" is not, which gives a
// set of two.
TEST(TimeOfDay, ActiveSetIsReplacedWholeWhileAWalkKeepsItsSnapshot) {
  FakeClock clock(at(8, 30));
  std::vector<api::TaskConcept> concepts = {
      task_concept({.id = "morning", .window = window(tod(8), tod(9))}),
      task_concept({.id = "always"}),
      task_concept({.id = "evening", .window = window(tod(18), tod(19))}),
  };
  ConceptFilter filter(concepts, clock);
  const auto snapshot = filter.active_configs();
  ASSERT_EQ(snapshot->size(), 2u);

  // Moving the clock alone does not change what `active_configs` returns.
  clock.set_wall(at(18, 30));
  // Not followed until a refresh.
  EXPECT_EQ(filter.active_configs(), snapshot);
  filter.refresh_active_configs();
  const auto after = filter.active_configs();
  EXPECT_NE(after, snapshot);
  std::vector<std::string> ids;
  // The ids are compared in order, so the set yields them in the order "always", "evening".
  for (const auto& [id, config] : *after) ids.push_back(id);
  EXPECT_THAT(ids, ::testing::ElementsAre("always", "evening"));
  // The old set is unchanged and its configs are the very same objects.
  EXPECT_NE(snapshot->find("morning"), nullptr);
  // The sets hold the same config objects as `all_configs`, not copies, so the looked-up pointers
  // are equal.
  EXPECT_EQ(snapshot->find("always"), after->find("always"));
  EXPECT_EQ(after->find("always"), filter.all_configs().find("always"));

  // Walks and reads of the set while another thread refreshes it: each sees
  // a whole set. (Scores that pass nothing keep concept metadata out of it.)
  std::atomic<bool> running{true};
  // The refresher swaps the clock between 08:30 and 18:30 and refreshes as fast as it can, so each
  // refresh replaces the active set with the other pair.
  std::thread refresher([&] {
    for (int i = 0; running.load(); ++i) {
      clock.set_wall(i % 2 == 0 ? at(8, 30) : at(18, 30));
      filter.refresh_active_configs();
    }
  });
  // Every snapshot read has to be one whole pair: it holds "always" and exactly one of "morning"
  // and "evening".
  for (int i = 0; i < 2000; ++i) {
    const auto set = filter.active_configs();
    ASSERT_EQ(set->size(), 2u);
    ASSERT_NE(set->find("always"), nullptr);
    ASSERT_NE(set->find("morning") == nullptr, set->find("evening") == nullptr);
    api::Data data;
    *data.add_concepts() = test_support::concept_of("always", 0.1f);
    *data.add_concepts() = test_support::concept_of("morning", 0.1f);
    // Scores of 0.1 are expected to let nothing through, so `filter` returns false; this runs
    // `filter` against the set while it is being replaced.
    ASSERT_FALSE(filter.filter(data));
  }
  // The thread captures locals by reference, so it is stopped and joined before they go out of
  // scope.
  running = false;
  refresher.join();
}

}  // namespace
}  // namespace brevanta_protocol
