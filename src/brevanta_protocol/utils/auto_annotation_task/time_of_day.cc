/*
 * Converts TimeOfDay messages to seconds after midnight and decides whether a TimeOfDayRange is
 * active at a time of day, and how long until it next is. Every range comparison runs on
 * seconds_in_day, which first folds out-of-range fields into one day, so 25:00 behaves as 01:00.
 * _now_tod takes the time of day from the wall clock's epoch count, with no time zone applied.
 */
#include "brevanta_protocol/utils/auto_annotation_task/time_of_day.h"

#include <chrono>

namespace brevanta_protocol {

double _time_of_day_to_seconds(const brevanta::api::TimeOfDay& tod) {
  // No normalisation: fields out of range are summed as given, so 25:00 gives 90000.
  return tod.hours() * 3600.0 + tod.minutes() * 60.0 + tod.seconds() + tod.nanos() / 1e9;
}

brevanta::api::TimeOfDay _time_of_day_in_one_day(const brevanta::api::TimeOfDay& tod) {
  constexpr long long kNanosPerSecond = 1'000'000'000;
  constexpr long long kSecondsPerDayInt = 86400;
  if (tod.hours() >= 0 && tod.hours() < 24 && tod.minutes() >= 0 && tod.minutes() < 60 && tod.seconds() >= 0 &&
      tod.seconds() < 60 && tod.nanos() >= 0 && tod.nanos() < kNanosPerSecond) {
    return tod;
  }
  // Each field is a 32-bit integer, so the sum fits in 64 bits.
  long long nanos = tod.nanos() % kNanosPerSecond;
  long long seconds = tod.hours() * 3600LL + tod.minutes() * 60LL + tod.seconds() + tod.nanos() / kNanosPerSecond;
  // Both % and / truncate toward zero, so a negative nanos borrows from the seconds: nanos -1 with
  // every other field 0 gives 23:59:59.999999999.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  seconds %= kSecondsPerDayInt;
  if (seconds < 0) seconds += kSecondsPerDayInt;
  brevanta::api::TimeOfDay in_day;
  in_day.set_hours(static_cast<int>(seconds / 3600));
  in_day.set_minutes(static_cast<int>(seconds / 60 % 60));
  in_day.set_seconds(static_cast<int>(seconds % 60));
  in_day.set_nanos(static_cast<int>(nanos));
  return in_day;
}

namespace {

double seconds_in_day(const brevanta::api::TimeOfDay& tod) {
  return _time_of_day_to_seconds(_time_of_day_in_one_day(tod));
}

}  // namespace

brevanta::api::TimeOfDay _now_tod(const runtime::Clock& clock) {
  constexpr long long kMicrosPerDay = 86400LL * 1000000LL;
  const long long since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
  long long of_day = since_epoch % kMicrosPerDay;
  // Keeps times before the epoch inside the day instead of giving a negative time of day.
  if (of_day < 0) of_day += kMicrosPerDay;
  const long long whole_seconds = of_day / 1000000;
  brevanta::api::TimeOfDay tod;
  tod.set_hours(static_cast<int>(whole_seconds / 3600));
  tod.set_minutes(static_cast<int>(whole_seconds / 60 % 60));
  tod.set_seconds(static_cast<int>(whole_seconds % 60));
  tod.set_nanos(static_cast<int>(of_day % 1000000 * 1000));
  return tod;
}

bool _is_time_of_day_range_active_at(const brevanta::api::TimeOfDayRange* range, const brevanta::api::TimeOfDay& at) {
  if (range == nullptr) return true;
  const double start_s = seconds_in_day(range->start());
  const double end_s = seconds_in_day(range->end());
  // Both ends at midnight, 24:00 included after folding, mean the range covers the whole day.
  if (start_s == 0.0 && end_s == 0.0) return true;
  const double t = seconds_in_day(at);
  const bool after_start = range->is_start_inclusive() ? t >= start_s : t > start_s;
  const bool before_end = range->is_end_inclusive() ? t <= end_s : t < end_s;
  if (start_s <= end_s) return after_start && before_end;
  // A start later than the end means the range crosses midnight: 22:00 to 06:00 is active at 23:00
  // through after_start and at 05:00 through before_end.
  return after_start || before_end;
}

runtime::Duration _time_until_time_of_day_range_active(const brevanta::api::TimeOfDayRange* range,
                                                       const brevanta::api::TimeOfDay& now) {
  if (_is_time_of_day_range_active_at(range, now)) return runtime::Duration::zero();
  // An inactive range is never absent.
  const double start_s = seconds_in_day(range->start());
  const double current_s = seconds_in_day(now);
  // Past today's start the wait runs to tomorrow's: start 08:00 and now 20:00 give 86400 - 72000 +
  // 28800 = 43200 s.
  const double wait = current_s <= start_s ? start_s - current_s : kSecondsPerDay - current_s + start_s;
  return runtime::seconds_d(wait);
}

}  // namespace brevanta_protocol
