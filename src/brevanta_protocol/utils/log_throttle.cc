/*
 * Implements the throttle's decisions under one mutex. `event` counts each event and keeps its
 * text; `take_due` and `due_at` apply the same "last line plus interval" test as `event`, and
 * `take_all` skips that test. Every path that hands out a line goes through `report_locked`, which
 * empties the count and restarts the interval at that moment.
 */
#include "brevanta_protocol/utils/log_throttle.h"

#include <fmt/format.h>

#include <utility>

namespace brevanta_protocol {

std::string LogThrottle::Report::line() const {
  // A lone event's line is its text alone.
  if (count <= 1) return text;
  return fmt::format("{} [{} times in {:.1f} s]", text, count, runtime::to_seconds(span));
}

LogThrottle::LogThrottle(runtime::Duration interval, const runtime::Clock& clock)
    : interval_(interval), clock_(clock) {}

LogThrottle::Report LogThrottle::report_locked(runtime::MonoTime now) {
  Report report;
  report.count = pending_;
  report.span = last_line_ ? std::chrono::duration_cast<runtime::Duration>(now - *last_line_) : runtime::Duration{};
  report.text = text_;
  pending_ = 0;
  last_line_ = now;
  return report;
}

LogThrottle::Report LogThrottle::event(std::string text) {
  std::lock_guard lock(mu_);
  ++pending_;
  text_ = std::move(text);
  const runtime::MonoTime now = clock_.mono_now();
  // With a 10 s interval and a line at t=0, an event at t=4 returns an empty Report and stays
  // counted; one at t=12 reports count 2 with a span of 12 s.
  if (last_line_ && now - *last_line_ < interval_) return {};
  return report_locked(now);
}

LogThrottle::Report LogThrottle::take_due() {
  std::lock_guard lock(mu_);
  if (pending_ == 0) return {};
  const runtime::MonoTime now = clock_.mono_now();
  if (last_line_ && now - *last_line_ < interval_) return {};
  return report_locked(now);
}

std::optional<runtime::MonoTime> LogThrottle::due_at() {
  std::lock_guard lock(mu_);
  if (pending_ == 0) return std::nullopt;
  return last_line_ ? *last_line_ + interval_ : clock_.mono_now();
}

LogThrottle::Report LogThrottle::take_all() {
  std::lock_guard lock(mu_);
  if (pending_ == 0) return {};
  return report_locked(clock_.mono_now());
}

}  // namespace brevanta_protocol
