// Drives a component's timed waits on its stop event from a FakeClock.
//
// Components with a periodic loop take a "stop waiter": a callable that
// blocks until their stop event is set or a timeout has passed and returns
// whether the event is set. `FakeStopWaiter::waiter()` makes one that never
// waits in real time for a timeout:
//   - free mode (default): records the timeout, runs the hook, then, unless
//     the event is set, advances the clock by the timeout and returns;
//   - gated mode: records the timeout and blocks until the test calls
//     `release()` (which advances the clock by that wait's timeout) or the
//     event is set. `wait_for_waits(n)` tells the test, without sleeping,
//     that the n-th wait has begun.
// The hook (`set_on_wait`) runs on the waiting thread after each wait is
// recorded, before it blocks or advances: a test can stop a loop at its n-th
// wait.
//
// Thread-safe. The clock must outlive the waiter, and the waiter the
// components that use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.h"
#include "runtime/event.h"
#include "support/fake_clock.h"

namespace test_support {

class FakeStopWaiter {
 public:
  enum class Mode { kFree, kGated };

  explicit FakeStopWaiter(FakeClock& clock, Mode mode = Mode::kFree) : clock_(clock), mode_(mode) {}

  std::function<bool(const runtime::Event&, runtime::Duration)> waiter() {
    return [this](const runtime::Event& event, runtime::Duration timeout) { return wait(event, timeout); };
  }

  void set_on_wait(std::function<void(runtime::Duration)> hook) {
    std::lock_guard lock(mu_);
    on_wait_ = std::move(hook);
  }

  // Gated mode: lets the oldest blocked wait time out.
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }

  // Waits (real time, up to 30 s) until at least `n` waits began.
  bool wait_for_waits(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return timeouts_.size() >= n; });
  }

  std::vector<runtime::Duration> timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

 private:
  bool wait(const runtime::Event& event, runtime::Duration timeout) {
    std::function<void(runtime::Duration)> hook;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = timeouts_.size();
      timeouts_.push_back(timeout);
      hook = on_wait_;
      changed_.notify_all();
    }
    if (hook) hook(timeout);
    if (mode_ == Mode::kGated) {
      std::unique_lock lock(mu_);
      // The event has no hook for this fake, so it is looked at in short slices.
      while (released_ <= index) {
        if (event.is_set()) return true;
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
    if (event.is_set()) return true;
    clock_.advance(timeout);
    return event.is_set();
  }

  FakeClock& clock_;
  const Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<runtime::Duration> timeouts_;             // guarded by mu_
  std::size_t released_ = 0;                            // guarded by mu_
  std::function<void(runtime::Duration)> on_wait_;      // guarded by mu_
};

}  // namespace test_support
