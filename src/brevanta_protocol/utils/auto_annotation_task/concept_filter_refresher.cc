/*
 * Runs the refresher's thread and its activation wait. All data the thread touches lives in a
 * shared State that the thread's lambda also holds, so the loop stays valid even when the
 * refresher is destroyed from its own thread. The loop waits one interval on the stop event,
 * refreshes the filter and reports each turn from active to inactive through a callback that is
 * read under its own mutex. `stop` and the destructor set the stop event before taking
 * `thread_mu_`, and the activation wait uses the same event and waiter, so a stop ends both.
 */
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter_refresher.h"

#include <utility>

#include "brevanta_protocol/utils/auto_annotation_task/interval_floor.h"
#include "runtime/errors.h"
#include "runtime/host_format.h"

namespace brevanta_protocol {

namespace {

using brevanta::logging::LoggerLike;

// The refresher whose thread is the calling thread, if any.
thread_local const void* t_refresher_of_this_thread = nullptr;

}  // namespace

struct ConceptFilterRefresher::State {
  State(ConceptFilter& filter, LoggerLike& logger, StopWaiter waiter)
      : concept_filter(filter), logger(logger), wait_for_stop(std::move(waiter)) {}

  ConceptFilter& concept_filter;
  LoggerLike& logger;
  StopWaiter wait_for_stop;
  // Set once by the constructor, after the floor and before `start`, so the loop and `interval()`
  // read it without a lock.
  runtime::Duration interval{0};
  runtime::Event _stop_event;

  // Returns a copy taken under `callback_mu`, so the callback runs outside the lock and may call
  // `set_inactive_callback` itself without deadlock.
  std::function<void()> callback() {
    std::lock_guard lock(callback_mu);
    return inactive_callback;
  }

  // One refresh; `last` becomes the new activity before a turn to inactive
  // is reported, so a failing callback does not report the turn twice.
  void pass(bool& last) {
    concept_filter.refresh_active_configs();
    const bool current = concept_filter.is_active();
    const bool turned_inactive = last && !current;
    last = current;
    if (turned_inactive) {
      logger.warning("Task became inactive due to time_of_day_range.");
      if (auto cb = callback()) cb();
    }
  }

  void _refresh_loop() {
    // Lets `stop(true)`, when it is called from inside the callback, see that it would join its
    // own thread.
    t_refresher_of_this_thread = this;
    // The first pass compares against the activity the filter had when the thread began.
    bool last = concept_filter.is_active();
    for (;;) {
      // Waiting comes first, so the first refresh happens one interval after `start`; the stop
      // test after it ends the loop however the waiter returned.
      wait_for_stop(_stop_event, interval);
      if (_stop_event.is_set()) return;
      try {
        pass(last);
      } catch (...) {
        logger.exception("Time-of-day refresh failed; retrying in %s", runtime::format_timedelta(interval));
      }
    }
  }

  std::mutex callback_mu;
  std::function<void()> inactive_callback;  // guarded by callback_mu
};

ConceptFilterRefresher::ConceptFilterRefresher(ConceptFilter& concept_filter, LoggerLike& logger,
                                               runtime::Duration interval,
                                               std::function<void()> inactive_callback, StopWaiter waiter) {
  if (!waiter) {
    // The default waiter waits in real time on the event itself.
    waiter = [](const runtime::Event& event, runtime::Duration timeout) { return event.wait(timeout); };
  }
  state_ = std::make_shared<State>(concept_filter, logger, std::move(waiter));
  // An interval of zero or less becomes `kMinInterval`, with a warning.
  state_->interval = floor_interval(interval, kMinInterval, "interval", logger);
  state_->inactive_callback = std::move(inactive_callback);
}

ConceptFilterRefresher::~ConceptFilterRefresher() {
  // The event is set before the lock is taken, so a thread blocked in its wait wakes and any join
  // that holds `thread_mu_` can finish.
  state_->_stop_event.set();
  std::lock_guard lock(thread_mu_);
  // On the refresher thread itself the handle detaches; the thread keeps the
  // state alive and ends at its next wait.
  _refresh_thread = runtime::NamedThread();
}

void ConceptFilterRefresher::start() {
  std::lock_guard lock(thread_mu_);
  if (started_) throw runtime::RuntimeError("threads can only be started once");
  // The lambda holds its own reference to the state, independent of `state_` in this object.
  _refresh_thread = runtime::NamedThread(kThreadName, [state = state_] { state->_refresh_loop(); });
  started_ = true;
}

void ConceptFilterRefresher::stop(bool wait) {
  state_->_stop_event.set();
  if (!wait) return;
  // The thread-local marker equals this state only on this refresher's thread.
  if (t_refresher_of_this_thread == state_.get()) throw runtime::RuntimeError("cannot join current thread");
  std::lock_guard lock(thread_mu_);
  if (_refresh_thread.joinable()) _refresh_thread.join();
}

void ConceptFilterRefresher::set_inactive_callback(std::function<void()> inactive_callback) {
  std::lock_guard lock(state_->callback_mu);
  state_->inactive_callback = std::move(inactive_callback);
}

runtime::Duration ConceptFilterRefresher::interval() const { return state_->interval; }

bool ConceptFilterRefresher::wait_for_task_activation(runtime::Duration max_wait,
                                                      std::optional<runtime::Duration> wait_interval,
                                                      const std::function<void()>& wait_callback) {
  State& s = *state_;
  s.concept_filter.refresh_active_configs();
  if (s.concept_filter.is_active()) return true;
  s.logger.warning("Task is not active based on time_of_day_range.");
  // The floored interval applies only to this call.
  if (wait_interval) wait_interval = floor_interval(*wait_interval, kMinInterval, "wait_interval", s.logger);
  while (!s.concept_filter.is_active()) {
    // Takes a fresh clock reading, while the loop condition uses the set from the last refresh.
    const std::optional<runtime::Duration> t = s.concept_filter.time_until_active();
    if (!t) throw runtime::RuntimeError("Cannot wait for task activation: the concept filter has no task concept");
    if (*t > max_wait) {
      s.logger.warning(
          "Task is not active based on time_of_day_range. Next active time is in %s, which is longer than the max "
          "wait time of %s.",
          runtime::format_timedelta(*t), runtime::format_timedelta(max_wait));
      return false;
    }
    s.logger.warning("Task is scheduled to start in %s.", runtime::format_timedelta(*t));
    if (wait_callback) wait_callback();
    // The step is the shorter of the two waits. Example: with t = 90 s and a wait_interval of 30 s
    // the step is 30 s, then the loop refreshes and computes t again.
    runtime::Duration step = wait_interval && *wait_interval < *t ? *wait_interval : *t;
    // When t is zero but the refreshed set is still empty, the wait lasts one tick, so a zero
    // timeout is never passed to the waiter.
    if (step <= runtime::Duration::zero()) step = runtime::Duration(1);
    s.wait_for_stop(s._stop_event, step);
    if (s._stop_event.is_set()) return false;
    s.concept_filter.refresh_active_configs();
  }
  s.logger.info("Task is now active based on time_of_day_range.");
  return true;
}

}  // namespace brevanta_protocol
