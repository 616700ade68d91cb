// Daily UTC time-of-day windows of task concepts.
//
// A window (`TimeOfDayRange`) has a start and an end time of day, each
// inclusive or not. A range whose start and end are both exactly midnight is
// unset and active at every time of day, whatever its flags; so is an absent
// range. A range with start <= end covers the times between its bounds; one
// with end < start wraps past midnight (from its start to midnight, and from
// midnight to its end). A day has 86400 seconds; times of day are UTC.
//
// The platform's fields are plain integers, so a bound may lie outside one day
// (a start of -00:30:00, an end of 24:00:00, 90 minutes, negative nanos). The
// window rules read every bound as its time of day within one day
// (`_time_of_day_in_one_day`: -00:30:00 is 23:30:00, 24:00:00 is midnight), so
// that every wait lies in [0, 1 day).
//
// Pure functions, safe on any thread.
#pragma once

#include "brevanta/api/time.pb.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

inline constexpr double kSecondsPerDay = 86400.0;

// hours * 3600 + minutes * 60 + seconds + nanos / 1e9.
double _time_of_day_to_seconds(const brevanta::api::TimeOfDay& tod);

// `tod` moved into one day: the same time of day with hours in [0, 24) and
// minutes, seconds and nanos in their ranges (a whole number of days added or
// taken away; a carry of nanos goes to the seconds). A time of day already in
// range is returned as it is.
brevanta::api::TimeOfDay _time_of_day_in_one_day(const brevanta::api::TimeOfDay& tod);

// The UTC time of day of `clock`'s wall time; `nanos` is a multiple of 1000.
brevanta::api::TimeOfDay _now_tod(const runtime::Clock& clock = runtime::Clock::real());

// Whether `at` lies in `time_of_day_range` (null: absent, always active).
bool _is_time_of_day_range_active_at(const brevanta::api::TimeOfDayRange* time_of_day_range,
                                     const brevanta::api::TimeOfDay& at);

// Zero when the range is active at `now`; otherwise the time until its next
// start (today, or tomorrow when it has passed), to the nearest microsecond;
// never negative, always less than a day. At an exclusive start the range is
// inactive and the wait is zero.
runtime::Duration _time_until_time_of_day_range_active(const brevanta::api::TimeOfDayRange* time_of_day_range,
                                                       const brevanta::api::TimeOfDay& now);

}  // namespace brevanta_protocol
