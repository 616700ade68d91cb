// A one-bit signal that threads can wait for.
//
// `Event` starts unset. `set()` wakes every thread blocked in `wait()` and
// lets later waits return at once until `clear()`. Waits use the real
// monotonic clock.
//
// Thread-safe: every method may be called from any thread. It is safe to
// destroy an `Event` once no thread is inside one of its methods.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace runtime {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes all waiters.
  void set();
  // Resets the flag; later waits block again.
  void clear();
  bool is_set() const;

  // Blocks until the flag is set or `timeout` passed (forever when nullopt;
  // a negative timeout counts as zero). Returns the flag: false only on time-out.
  bool wait(std::optional<Duration> timeout = std::nullopt) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool flag_ = false;  // guarded by mu_
};

}  // namespace runtime
