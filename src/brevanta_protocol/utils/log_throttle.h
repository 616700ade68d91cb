// `LogThrottle`: at most one log line per interval for a class of events that
// come in bursts (hundreds of calls the platform did not end, say), each line
// saying how many events it stands for.
//
// The first event is logged at once. Events within `interval` of the last
// line are counted instead; the first event after the interval is logged
// again, standing for itself and those counted. An owner that looks from time
// to time takes a count still pending once the interval has passed
// (`take_due`), or at its end (`take_all`), so that a burst's count is not
// held back until the next burst. Each event gives its line's text (its own
// numbers in it); a pending count is logged with the text of its latest event.
//
// The throttle only decides; its caller logs the report's line, through its
// own logger, after the call returns.
//
// Thread-safety: every method may be called from any thread. `mu_` is a leaf.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace brevanta_protocol {

class LogThrottle {
 public:
  // What to log; nothing when `count` is 0.
  struct Report {
    std::size_t count = 0;
    // The time since the previous line (zero for the first line).
    runtime::Duration span{};
    std::string text;

    explicit operator bool() const { return count > 0; }
    // The text, and for more than one event " [<count> times in <span> s]".
    std::string line() const;
  };

  // `clock` must outlive the throttle.
  explicit LogThrottle(runtime::Duration interval, const runtime::Clock& clock = runtime::Clock::real());
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // One event, whose line would read `text`.
  Report event(std::string text);
  // The events counted and not logged yet, once `interval` has passed since
  // the last line; nothing otherwise.
  Report take_due();
  // The events counted and not logged yet, whatever the time.
  Report take_all();
  // When `take_due()` will hand out the events counted and not logged yet;
  // nullopt when there are none.
  std::optional<runtime::MonoTime> due_at();

 private:
  // Hands out the pending count as a line logged now. REQUIRES: mu_ held.
  Report report_locked(runtime::MonoTime now);

  const runtime::Duration interval_;
  const runtime::Clock& clock_;
  std::mutex mu_;
  std::optional<runtime::MonoTime> last_line_;  // guarded by mu_
  std::size_t pending_ = 0;                     // guarded by mu_; events since the last line
  std::string text_;                            // guarded by mu_; the latest event's text
};

}  // namespace brevanta_protocol
