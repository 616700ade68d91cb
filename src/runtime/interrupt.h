// The user's interrupt (SIGINT) as an `Interrupt` error of the main thread.
//
// While a `ScopedInterruptHandler` is installed, SIGINT marks an interrupt
// pending for the process's main thread and wakes the main thread out of the
// blocking wait it is in, if that wait is interruptible: the waits of
// `Future` (`result`, `exception`, `wait`), the real `Sleeper`, and any wait
// that registers an `InterruptWaker` and tests `interrupt_pending()`. The
// woken wait throws `Interrupt` (and clears the mark). Other threads never see
// the interrupt: on them `interrupt_pending()` is always false and
// `check_interrupt()` does nothing, so the pool's threads go on undisturbed.
//
// An interrupt that arrives while the main thread is not in such a wait stays
// pending until its next interruptible wait or `check_interrupt()`.
//
// Thread-safety: every function may be called from any thread. The waker
// registry's lock is a leaf; a waker's function runs without it, on the thread
// that raises the interrupt (the signal dispatch thread for SIGINT), and may
// therefore take the lock of the wait it wakes.
#pragma once

#include <functional>
#include <memory>

#include "runtime/clock.h"
#include "runtime/signals.h"

namespace runtime {

// Marks an interrupt pending for the main thread and wakes its registered
// waits. Any thread.
void raise_interrupt() noexcept;

// True on the main thread while an interrupt is pending; false on any other
// thread.
bool interrupt_pending() noexcept;

// On the main thread: when an interrupt is pending, clears it and throws
// `Interrupt`. Elsewhere, or with none pending: returns.
void check_interrupt();

// Forgets a pending interrupt.
void clear_interrupt() noexcept;

// While alive, `raise_interrupt` calls `wake` (on the raising thread). Only
// registers on the main thread; elsewhere it does nothing. A wait creates it
// before it takes the lock that `wake` takes, and `wake` must stay safe to
// call for a moment after the waker is gone (capture shared state by value).
class InterruptWaker {
 public:
  explicit InterruptWaker(std::function<void()> wake);
  ~InterruptWaker();
  InterruptWaker(const InterruptWaker&) = delete;
  InterruptWaker& operator=(const InterruptWaker&) = delete;

 private:
  std::shared_ptr<const std::function<void()>> wake_;  // null off the main thread
};

// Blocks the calling thread for `d`. On the main thread, an interrupt ends
// the sleep early with `Interrupt`.
void interruptible_sleep(Duration d);

// Makes SIGINT `raise_interrupt` while alive; the destructor puts back the
// handler it replaced (unless another has been installed since) and forgets
// a pending interrupt. REQUIRES: the main thread (the signal registry allows
// installing only there); throws InvalidArgumentError elsewhere.
class ScopedInterruptHandler {
 public:
  ScopedInterruptHandler();
  ~ScopedInterruptHandler();
  ScopedInterruptHandler(const ScopedInterruptHandler&) = delete;
  ScopedInterruptHandler& operator=(const ScopedInterruptHandler&) = delete;

 private:
  SignalHandler installed_;
  SignalHandler previous_;
};

}  // namespace runtime
