/*
 * Implements Event as a flag guarded by a mutex and condition variable in shared State; set
 * notifies all waiters, and every wait uses a predicate, so spurious wake-ups are absorbed.
 */
#include "runtime/event.h"

#include "runtime/deadline.h"
#include "runtime/interrupt.h"

namespace runtime {

void Event::set() {
  std::lock_guard lock(state_->mu);
  state_->flag = true;
  state_->cv.notify_all();
}

void Event::clear() {
  std::lock_guard lock(state_->mu);
  state_->flag = false;
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->flag;
}

bool Event::wait(std::optional<Duration> timeout) const {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!timeout) {
    s.cv.wait(lock, [&s] { return s.flag; });
    return true;
  }
  // wait_until returns the predicate's final value, so this is false only when the deadline passed
  // with the flag unset.
  return s.cv.wait_until(lock, deadline_after(*timeout), [&s] { return s.flag; });
}

bool Event::wait_interruptible(std::optional<Duration> timeout) const {
  if (!is_main_thread()) return wait(timeout);
  // Registered before the lock is taken, as the waker's contract asks.
  InterruptWaker waker([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  State& s = *state_;
  bool flag = false;
  {
    std::unique_lock lock(s.mu);
    const auto ready = [&s] { return s.flag || interrupt_pending(); };
    if (timeout) {
      s.cv.wait_until(lock, deadline_after(*timeout), ready);
    } else {
      s.cv.wait(lock, ready);
    }
    flag = s.flag;
  }
  // check_interrupt runs only when the flag stayed unset, so a set flag is reported even with an
  // interrupt pending.
  if (!flag) check_interrupt();
  return flag;
}

}  // namespace runtime
