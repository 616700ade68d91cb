// Detects a stalled activity.
//
// The owner calls `reset()` each time the activity makes progress. Once
// started, the watchdog thread waits for a reset for at most `interval`;
// every reset starts a full new interval, measured from the moment the thread
// woke. When an interval passes without a reset, the thread calls `function`
// once and ends: the watchdog is spent (one-shot) and cannot be started again.
// Several resets between two wake-ups count as one. The thread sleeps on an
// event and never polls.
//
// Thread-safety: `start`, `reset` and `stop` may be called from any thread.
// `function` runs on the watchdog thread ("watchdog"), never on the caller of
// `reset` or `stop`. A reset or stop that arrives just after an interval ran
// out does not prevent the call: `function` may still run while `stop` runs
// or just after `stop(false)` returns, so the owner keeps what `function`
// uses alive until `stop(true)` (or the destructor) has returned.
//
// Failures: an exception that escapes `function` ends the watchdog thread and
// is reported by the background error reporter with the thread's name; the
// owner and the process go on.
//
// Lifetime: the destructor stops the watchdog and joins its thread (waiting
// for a `function` call under way), except when it runs on the watchdog
// thread itself; the thread's own state is shared, so that case is safe too.
// Intervals beyond what the platform's timed waits can express are clamped to
// the longest wait (effectively forever), never treated as already expired.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/named_thread.h"

namespace brevanta_protocol {

class Watchdog {
 public:
  // How the watchdog thread waits for a reset: blocks until `event` is set or
  // `timeout` has passed, and returns whether `event` is set. The default
  // waits on `event` in real time; tests drive it from a fake clock.
  using ResetWaiter = std::function<bool(const runtime::Event& event, runtime::Duration timeout)>;

  // Fails with runtime::InvalidArgumentError "interval must be greater than 0"
  // for an interval of zero or below, then "function must be a callable" for
  // an empty `function`. Creates the thread's state; starts nothing.
  Watchdog(runtime::Duration interval, std::function<void()> function, ResetWaiter waiter = {});
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the watchdog thread; the first interval begins. Fails with
  // runtime::RuntimeError "threads can only be started once" on a second call.
  // After `stop`, the started thread ends at its first wait without calling
  // `function`.
  void start();

  // Starts a new full interval. Harmless before `start`, after the watchdog
  // fired, and after `stop`.
  void reset();

  // Makes the thread end without calling `function` (unless the interval has
  // already run out). With `wait`, blocks until the thread has ended, when it
  // was started. Harmless before `start` and when repeated. Fails with
  // runtime::RuntimeError "cannot join current thread" when called with
  // `wait` on the watchdog thread itself (from `function`).
  void stop(bool wait);

  // How long the watchdog waits for a reset.
  const runtime::Duration interval;

 private:
  struct State;

  std::shared_ptr<State> state_;  // never null; shared with the thread
  std::mutex thread_mu_;          // serialises start and joining
  runtime::NamedThread _thread;   // guarded by thread_mu_
  bool started_ = false;          // guarded by thread_mu_
};

}  // namespace brevanta_protocol
