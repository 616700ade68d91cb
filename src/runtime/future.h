// The result of work that runs elsewhere, as handed out by an executor.
//
// A `Future<T>` is a cheap, copyable handle to shared state: every copy sees
// the same result. The state moves PENDING -> RUNNING -> FINISHED, or
// PENDING -> CANCELLED when `cancel()` wins before the work starts. Work that
// has started cannot be cancelled.
//
// Consumers call `result()` / `exception()` (blocking, with optional time
// limit), `done()`, `running()`, `cancelled()`, `cancel()` and
// `add_done_callback()`. Producers (executors, and tests that need a future
// by hand) call `set_running_or_notify_cancel()`, then `set_result()` or
// `set_exception()` exactly once.
//
// Done-callbacks run once the future is done (finished or cancelled), in the
// order added, on the thread that completed it, or at once on the adding
// thread if the future is already done. An exception from a callback is
// passed to the background error reporter (runtime/uncaught.h) and swallowed.
// No lock is held while a callback runs, so callbacks may use the future.
//
// On the process's main thread the blocking waits are interruptible: a user
// interrupt (runtime/interrupt.h) ends them with `Interrupt`.
//
// Thread-safe: all methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/clock.h"
#include "runtime/deadline.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/uncaught.h"

namespace runtime {

template <class T>
class Future;

namespace detail {

enum class FutureStatus { kPending, kRunning, kCancelled, kFinished };

template <class T>
struct FutureState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Callback = std::function<void(const Future<T>&)>;

  std::mutex mu;
  std::condition_variable cv;
  FutureStatus status = FutureStatus::kPending;  // guarded by mu
  std::optional<Stored> value;                   // guarded by mu
  std::exception_ptr error;                      // guarded by mu
  std::vector<Callback> callbacks;               // guarded by mu; emptied when done
};

}  // namespace detail

template <class T>
class Future {
 public:
  using Callback = std::function<void(const Future<T>&)>;

  // A new pending future with its own state.
  Future() : state_(std::make_shared<State>()) {}

  // ----- consumer side -----

  // Cancels the work if it has not started. Returns true if the future is
  // (now) cancelled, false if the work is running or finished. Runs the
  // done-callbacks on this thread when it cancels.
  bool cancel() const {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(state_->mu);
      if (state_->status == detail::FutureStatus::kCancelled) return true;
      if (state_->status != detail::FutureStatus::kPending) return false;
      state_->status = detail::FutureStatus::kCancelled;
      callbacks.swap(state_->callbacks);
      state_->cv.notify_all();
    }
    run_callbacks(callbacks);
    return true;
  }

  bool cancelled() const { return status() == detail::FutureStatus::kCancelled; }
  bool running() const { return status() == detail::FutureStatus::kRunning; }
  // True once finished or cancelled.
  bool done() const {
    auto s = status();
    return s == detail::FutureStatus::kCancelled || s == detail::FutureStatus::kFinished;
  }

  // Waits until done (forever when nullopt). Returns the work's value or
  // rethrows the work's exception. Throws TimeoutError if not done within
  // `timeout`, CancelledError if cancelled.
  // REQUIRES (non-void T): T is copy-constructible; every call returns a copy.
  std::conditional_t<std::is_void_v<T>, void, T> result(std::optional<Duration> timeout = std::nullopt) const {
    InterruptWaker waker = interrupt_waker();
    std::unique_lock lock(state_->mu);
    wait_done_locked(lock, timeout);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  // Waits like `result()`; returns the work's exception, or nullptr if it
  // succeeded. Throws TimeoutError / CancelledError like `result()`.
  std::exception_ptr exception(std::optional<Duration> timeout = std::nullopt) const {
    InterruptWaker waker = interrupt_waker();
    std::unique_lock lock(state_->mu);
    wait_done_locked(lock, timeout);
    return state_->error;
  }

  // Waits until done without throwing. Returns false on time-out.
  bool wait(std::optional<Duration> timeout = std::nullopt) const {
    InterruptWaker waker = interrupt_waker();
    std::unique_lock lock(state_->mu);
    return wait_locked(lock, timeout);
  }

  // Adds `fn`, called with this future once it is done; at once on this
  // thread if it is already done.
  void add_done_callback(Callback fn) const {
    {
      std::lock_guard lock(state_->mu);
      if (!done_locked()) {
        state_->callbacks.push_back(std::move(fn));
        return;
      }
    }
    invoke_callback(fn);
  }

  // ----- producer side -----

  // Called by whoever runs the work, just before running it. Returns false
  // (and the work must be skipped) if the future was cancelled; otherwise
  // marks it running so that `cancel()` can no longer succeed.
  // Throws RuntimeError if the future is already running or finished.
  bool set_running_or_notify_cancel() const {
    std::lock_guard lock(state_->mu);
    if (state_->status == detail::FutureStatus::kCancelled) return false;
    if (state_->status != detail::FutureStatus::kPending) {
      throw RuntimeError("Future in unexpected state");
    }
    state_->status = detail::FutureStatus::kRunning;
    return true;
  }

  // Completes the future with a value (no argument for Future<void>).
  // Throws RuntimeError if it is already done.
  template <class... U>
  void set_result(U&&... value) const {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(state_->mu);
      check_not_done_locked();
      state_->value.emplace(std::forward<U>(value)...);
      finish_locked(callbacks);
    }
    run_callbacks(callbacks);
  }

  // Completes the future with an exception. Throws RuntimeError if it is
  // already done.
  void set_exception(std::exception_ptr error) const {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(state_->mu);
      check_not_done_locked();
      state_->error = std::move(error);
      finish_locked(callbacks);
    }
    run_callbacks(callbacks);
  }

  // True if both handles share one state.
  friend bool operator==(const Future& a, const Future& b) { return a.state_ == b.state_; }

 private:
  using State = detail::FutureState<T>;

  detail::FutureStatus status() const {
    std::lock_guard lock(state_->mu);
    return state_->status;
  }

  bool done_locked() const {
    return state_->status == detail::FutureStatus::kCancelled ||
           state_->status == detail::FutureStatus::kFinished;
  }

  // Wakes this future's waiters when an interrupt reaches the main thread.
  // Created before the state's lock is taken (the wake takes it).
  InterruptWaker interrupt_waker() const {
    return InterruptWaker([state = state_] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
  }

  // On the main thread an interrupt ends the wait with `Interrupt`.
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::optional<Duration> timeout) const {
    auto is_done_or_interrupted = [this] { return done_locked() || interrupt_pending(); };
    bool ended = true;
    if (!timeout) {
      state_->cv.wait(lock, is_done_or_interrupted);
    } else {
      ended = state_->cv.wait_until(lock, deadline_after(*timeout), is_done_or_interrupted);
    }
    if (!done_locked() && interrupt_pending()) check_interrupt();
    return ended && done_locked();
  }

  void wait_done_locked(std::unique_lock<std::mutex>& lock, std::optional<Duration> timeout) const {
    if (!wait_locked(lock, timeout)) throw TimeoutError("");
    if (state_->status == detail::FutureStatus::kCancelled) throw CancelledError("");
  }

  void check_not_done_locked() const {
    if (done_locked()) throw RuntimeError("Future is already done");
  }

  void finish_locked(std::vector<Callback>& callbacks) const {
    state_->status = detail::FutureStatus::kFinished;
    callbacks.swap(state_->callbacks);
    state_->cv.notify_all();
  }

  void run_callbacks(std::vector<Callback>& callbacks) const {
    for (auto& fn : callbacks) invoke_callback(fn);
  }

  void invoke_callback(const Callback& fn) const noexcept {
    try {
      fn(*this);
    } catch (...) {
      report_background_error("done callback of a future", std::current_exception());
    }
  }

  std::shared_ptr<State> state_;  // never null
};

}  // namespace runtime
