// Keeps a task's concept filter in step with the clock.
//
// `ConceptFilterRefresher` owns a background thread, named
// "concept-filter-time-of-day-refresh", that refreshes the filter's active set
// (concept_filter.h) once per `interval` and reports, through
// `inactive_callback`, each turn from active to inactive (no task concept
// active any more), after the warning "Task became inactive due to
// time_of_day_range.". A turn from inactive to active says nothing.
//
// It also offers the activation wait, `wait_for_task_activation`: a blocking
// call with which the task, before it reads its first frame, waits within a
// limit until at least one task concept is active.
//
// The refresher survives its callback: a failure of a refresh or of
// `inactive_callback` is logged and the thread goes on at its next interval,
// so the task is never left with a stale active set. An `interval` or
// `wait_interval` of zero or less is replaced by `kMinInterval` (with a
// warning), so that no loop repeats without pause.
//
// Stopping: `stop` sets the stop event, which is never cleared. The thread
// ends at once when it is waiting, otherwise after its current pass
// (including a running `inactive_callback`); a pending activation wait
// returns false at once. A stopped refresher cannot be used again.
//
// Threads: the activation wait and its `wait_callback` run on the caller's
// thread; `inactive_callback` runs on the refresher thread; `start`, `stop`
// and `set_inactive_callback` may be called from any thread, `stop` also from
// inside `inactive_callback` (then only with `wait` false).
//
// Ownership: the refresher borrows the filter and the logger, which must
// outlive it. The destructor stops the thread and joins it (unless it runs on
// the refresher thread itself, in which case the thread ends after its pass
// without touching the filter again).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"
#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/named_thread.h"

namespace brevanta_protocol {

class ConceptFilterRefresher {
 public:
  // The shortest interval between two refreshes and between two steps of the
  // activation wait; a configured interval of zero or less becomes this.
  static constexpr runtime::Duration kMinInterval = std::chrono::seconds(1);
  static constexpr const char* kThreadName = "concept-filter-time-of-day-refresh";

  // How the refresher waits on its stop event: blocks until `stop_event` is
  // set or `timeout` has passed and returns whether it is set. The default
  // waits in real time; tests drive it from a fake clock.
  using StopWaiter = std::function<bool(const runtime::Event& stop_event, runtime::Duration timeout)>;

  // Creates the stop event and the thread's state; starts nothing.
  ConceptFilterRefresher(ConceptFilter& concept_filter, brevanta::logging::LoggerLike& logger,
                         runtime::Duration interval, std::function<void()> inactive_callback = {},
                         StopWaiter waiter = {});
  ~ConceptFilterRefresher();

  ConceptFilterRefresher(const ConceptFilterRefresher&) = delete;
  ConceptFilterRefresher& operator=(const ConceptFilterRefresher&) = delete;

  // Starts the refresher thread. Fails with runtime::RuntimeError "threads can
  // only be started once" on a second call. After `stop` the thread ends at once.
  void start();

  // Sets the stop event; with `wait`, joins the refresher thread when it was
  // started. Fails with runtime::RuntimeError "cannot join current thread"
  // when called with `wait` on the refresher thread itself.
  void stop(bool wait);

  // Replaces the callback called on each turn to inactive; read anew at each turn.
  void set_inactive_callback(std::function<void()> inactive_callback);

  // Refreshes the active set and returns true at once (logging nothing) when
  // a task concept is active. Otherwise warns "Task is not active based on
  // time_of_day_range." and, while none is active, takes steps: with t the
  // time until the next activation, when t <= `max_wait` it warns "Task is
  // scheduled to start in <t>.", calls `wait_callback` (when given), waits on
  // the stop event for `wait_interval` when given and shorter than t, else
  // for t, returns false if stopped, and refreshes; when t > `max_wait` it
  // warns "Task is not active based on time_of_day_range. Next active time is
  // in <t>, which is longer than the max wait time of <max_wait>." and
  // returns false. Once active it logs "Task is now active based on
  // time_of_day_range." (info) and returns true. A zero-length step lasts one
  // microsecond, the clock's resolution. Errors of the filter and of
  // `wait_callback` pass to the caller; an empty filter fails with
  // runtime::RuntimeError after the first warning.
  bool wait_for_task_activation(runtime::Duration max_wait, std::optional<runtime::Duration> wait_interval = {},
                                const std::function<void()>& wait_callback = {});

  // The interval in force (after the floor).
  runtime::Duration interval() const;

 private:
  struct State;

  std::shared_ptr<State> state_;  // never null; shared with the thread
  std::mutex thread_mu_;          // serialises start and joining
  runtime::NamedThread _refresh_thread;  // guarded by thread_mu_
  bool started_ = false;                 // guarded by thread_mu_
};

}  // namespace brevanta_protocol
