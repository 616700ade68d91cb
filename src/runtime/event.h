// A one-bit signal that threads can wait for.
//
// `Event` starts unset. `set()` wakes every thread blocked in `wait()` and
// lets later waits return at once until `clear()`. Waits use the real
// monotonic clock.
//
// Thread-safe: every method may be called from any thread. It is safe to
// destroy an `Event` once no thread is inside one of its methods (an
// interrupt's wake-up may still touch the shared state it keeps for that).
#pragma once

#include <condition_variable>
#include <memory>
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
  // `wait`, except that on the main thread a user interrupt
  // (runtime/interrupt.h) ends it at once, also one pending before the call,
  // with `Interrupt`. On other threads the same as `wait`.
  bool wait_interruptible(std::optional<Duration> timeout = std::nullopt) const;

 private:
  // Shared with an interrupt's wake-up, which may run just after a wait ended.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool flag = false;  // guarded by mu
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace runtime
