#include "brevanta_protocol/utils/watchdog.h"

#include <atomic>
#include <utility>

#include "runtime/errors.h"

namespace brevanta_protocol {

namespace {

runtime::Duration checked_interval(runtime::Duration interval) {
  if (interval <= runtime::Duration::zero()) throw runtime::InvalidArgumentError("interval must be greater than 0");
  return interval;
}

// The state of the watchdog whose thread is the calling thread, if any.
thread_local const void* t_watchdog_of_this_thread = nullptr;

}  // namespace

struct Watchdog::State {
  runtime::Duration interval;
  std::function<void()> function;
  ResetWaiter wait_for_reset;
  // The reset and wake-up signal.
  runtime::Event _event;
  // Written before `_event` is set, read after the wait returns.
  std::atomic<bool> _stopped{false};

  void _run() {
    t_watchdog_of_this_thread = this;
    for (;;) {
      if (wait_for_reset(_event, interval)) {
        if (_stopped.load()) return;
        _event.clear();
        continue;
      }
      function();
      return;
    }
  }
};

Watchdog::Watchdog(runtime::Duration interval_, std::function<void()> function, ResetWaiter waiter)
    : interval(checked_interval(interval_)) {
  if (!function) throw runtime::InvalidArgumentError("function must be a callable");
  if (!waiter) {
    // runtime::Event saturates its deadline, so a huge interval waits (nearly) forever.
    waiter = [](const runtime::Event& event, runtime::Duration timeout) { return event.wait(timeout); };
  }
  state_ = std::make_shared<State>();
  state_->interval = interval;
  state_->function = std::move(function);
  state_->wait_for_reset = std::move(waiter);
}

Watchdog::~Watchdog() {
  state_->_stopped.store(true);
  state_->_event.set();
  std::lock_guard lock(thread_mu_);
  // On the watchdog thread itself the handle detaches instead; the thread
  // keeps the state it uses alive.
  _thread = runtime::NamedThread();
}

void Watchdog::start() {
  std::lock_guard lock(thread_mu_);
  if (started_) throw runtime::RuntimeError("threads can only be started once");
  _thread = runtime::NamedThread("watchdog", [state = state_] { state->_run(); });
  started_ = true;
}

void Watchdog::reset() { state_->_event.set(); }

void Watchdog::stop(bool wait) {
  state_->_stopped.store(true);
  state_->_event.set();
  if (!wait) return;
  if (t_watchdog_of_this_thread == state_.get()) throw runtime::RuntimeError("cannot join current thread");
  std::lock_guard lock(thread_mu_);
  if (_thread.joinable()) _thread.join();
}

}  // namespace brevanta_protocol
