// Deadlines for waits on condition variables.
//
// `std::condition_variable::wait_for` adds the timeout to the current time;
// a very large timeout (Duration::max() as "forever") overflows. These helpers
// saturate instead. Negative timeouts count as zero.
#pragma once

#include <chrono>

#include "runtime/clock.h"

namespace runtime {

// Returns `now + timeout`, saturated at MonoTime::max(); a negative timeout gives `now`.
inline MonoTime saturating_deadline(MonoTime now, Duration timeout) {
  if (timeout <= Duration::zero()) return now;
  const auto room = std::chrono::duration_cast<Duration>(MonoTime::max() - now);
  if (timeout >= room) return MonoTime::max();
  return now + timeout;
}

// Returns the real monotonic deadline `timeout` from now.
inline MonoTime deadline_after(Duration timeout) {
  return saturating_deadline(std::chrono::steady_clock::now(), timeout);
}

}  // namespace runtime
