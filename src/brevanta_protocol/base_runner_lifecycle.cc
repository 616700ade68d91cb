// `BaseRunner::start`, `stop` and `force_stop`.
//
// Threads: `start` runs on the caller's thread (as a rule the main thread)
// and owns the "control-connection" thread, which it joins before it
// returns. `stop` runs on whichever thread calls it: the signal dispatch
// thread for SIGTERM, the exiting thread for the exit hook, any thread for
// model code. `force_stop` runs on the main thread in the work loop's
// interrupt handling.
//
// Locks: the shutdowns hold at most one runner lock at a time,
// `auto_annotation_tasks_lock` (the forced stop while it stops the tasks,
// which does not wait; the graceful stop only while it picks the next task,
// never while it waits for one), then `_active_streams_lock` while the calls
// are cancelled.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/control_connection.h"
#include "brevanta_protocol/ending_calls.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/utils/constants.h"
#include "runtime/interrupt.h"
#include "runtime/named_thread.h"
#include "runtime/signals.h"

namespace brevanta_protocol {
namespace {

// Turns the logging facility's error reports off around a shutdown's one log
// line: at process exit the output may already be closed, and a failed write
// must not print a trace. Restores the former setting, also on failure.
class SuppressLoggingIoError {
 public:
  SuppressLoggingIoError() : saved_(brevanta::logging::raise_exceptions()) {
    brevanta::logging::set_raise_exceptions(false);
  }
  ~SuppressLoggingIoError() { brevanta::logging::set_raise_exceptions(saved_); }
  SuppressLoggingIoError(const SuppressLoggingIoError&) = delete;
  SuppressLoggingIoError& operator=(const SuppressLoggingIoError&) = delete;

 private:
  bool saved_;
};

// Runs the shutdown steps one after another; a failing step is logged and
// the next still runs; `finish` rethrows the first failure.
class ShutdownSteps {
 public:
  template <typename Fn>
  void run(const char* what, Fn&& fn) {
    try {
      fn();
    } catch (...) {
      brevanta::logging::logger().exception("Failed to %s while stopping runner", what);
      if (!first_) first_ = std::current_exception();
    }
  }
  void finish() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// Ends the control connection and joins its thread when `start` leaves, however
// it leaves: a control thread must never outlive the runner it reads.
class ControlThread {
 public:
  explicit ControlThread(BaseRunner& runner) : runner_(runner) {}
  ~ControlThread() {
    if (!thread_.joinable()) return;
    runner_._set_stop_flag();
    runner_._cancel_active_streams();
    thread_.join();
  }
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

  void start() {
    thread_ = runtime::NamedThread("control-connection", [&runner = runner_] { _start_control_connection(runner); });
  }

 private:
  BaseRunner& runner_;
  runtime::NamedThread thread_;
};

// Sets the runner's stop flag when `start` leaves.
class StopFlagOnLeave {
 public:
  explicit StopFlagOnLeave(BaseRunner& runner) : runner_(runner) {}
  ~StopFlagOnLeave() { runner_._set_stop_flag(); }
  StopFlagOnLeave(const StopFlagOnLeave&) = delete;
  StopFlagOnLeave& operator=(const StopFlagOnLeave&) = delete;

 private:
  BaseRunner& runner_;
};

// Counts a graceful stop among the runner's running ones while alive.
class StopRunning {
 public:
  explicit StopRunning(BaseRunner& runner) : runner_(runner) {
    std::lock_guard lock(runner_._stops_running_lock);
    if (runner_._stops_running++ == 0) runner_._no_stop_running.clear();
  }
  ~StopRunning() {
    std::lock_guard lock(runner_._stops_running_lock);
    if (--runner_._stops_running == 0) runner_._no_stop_running.set();
  }
  StopRunning(const StopRunning&) = delete;
  StopRunning& operator=(const StopRunning&) = delete;

 private:
  BaseRunner& runner_;
};

}  // namespace

void BaseRunner::start() {
  ensure_library_loaded();
  // SIGINT becomes the main thread's interrupt for as long as the work runs.
  std::optional<runtime::ScopedInterruptHandler> interrupt_handler;
  if (runtime::is_main_thread()) interrupt_handler.emplace();

  // However `start` leaves (the work loop ended without a stop, an error),
  // it leaves a stopped runner. Declared first: it runs after the control
  // thread has been joined.
  StopFlagOnLeave stopped_on_leave(*this);

  _run_init_process();

  ControlThread control(*this);
  if (BREVANTA_CONTROL_CHANNEL_ENABLE) {
    control.start();
    logger->info("Control connection thread started");
  } else {
    logger->info("Control connection thread disabled by BREVANTA_CONTROL_CHANNEL_ENABLE");
  }

  _long_poll_loop();
  if (interrupt_handler) _await_stops_running();
}

void BaseRunner::_await_stops_running() {
  if (_no_stop_running.is_set()) return;
  logger->debug("Waiting for the runner's stop to end");
  try {
    _no_stop_running.wait_interruptible();
  } catch (const runtime::Interrupt&) {
    _exit_on_interrupt();
  }
}

void BaseRunner::_exit_on_interrupt() {
  logger->info("KeyboardInterrupt caught by main thread. Shutting down...");
  force_stop();
  std::_Exit(130);
}

namespace {

// The graceful stop of the tasks: each task in table order, waiting for each
// before the next. The table's lock is held only to pick the next task, not
// while a task is waited for (its model, its uploads or its time-of-day
// window can take long), so that a forced stop behind this one (a Ctrl-C)
// can take the lock and stop every task without waiting. The tasks picked
// are kept until the end, so none is stopped twice by this call, none is
// freed while it stops, and a task the work loop adds meanwhile is stopped
// too.
void stop_tasks_one_by_one(BaseRunner& runner, ShutdownSteps& steps) {
  std::vector<std::shared_ptr<AutoAnnotationTask>> stopped;
  for (;;) {
    std::shared_ptr<AutoAnnotationTask> next;
    {
      std::lock_guard lock(runner.auto_annotation_tasks_lock);
      for (const auto& [task_id, task] : runner.auto_annotation_tasks) {
        if (std::find(stopped.begin(), stopped.end(), task) == stopped.end()) {
          next = task;
          break;
        }
      }
    }
    if (!next) return;
    stopped.push_back(next);
    steps.run("stop an auto annotation task", [&next] { next->stop(/*wait=*/true); });
  }
}

void run_shutdown(BaseRunner& runner, bool force) {
  std::optional<StopRunning> running;
  if (!force) running.emplace(runner);
  runner._set_stop_flag();
  HealthProbeRequestHandler::is_alive = false;
  {
    SuppressLoggingIoError guard;
    brevanta::logging::logger().info(force ? "Force stopping runner..." : "Stopping runner...");
  }

  ShutdownSteps steps;
  if (force) {
    std::lock_guard lock(runner.auto_annotation_tasks_lock);
    for (const auto& [task_id, task] : runner.auto_annotation_tasks) {
      steps.run("stop an auto annotation task", [&task = task] { task->stop(/*wait=*/false); });
    }
  } else {
    stop_tasks_one_by_one(runner, steps);
  }
  steps.run("cancel the live streams", [&runner] { runner._cancel_active_streams(); });
  if (force) steps.run("cancel the ending streams", [&runner] { runner._ending_calls->cancel_all(); });
  steps.run("shut the worker pool down", [&runner, force] {
    if (auto pool = runner.pool.load()) pool->shutdown(/*wait=*/!force, /*cancel_futures=*/force);
  });
  if (!force) steps.run("shut the abort pool down", [] { shutdown_abort_executor(); });
  steps.finish();
}

}  // namespace

void BaseRunner::stop() { run_shutdown(*this, /*force=*/false); }

void BaseRunner::force_stop() { run_shutdown(*this, /*force=*/true); }

}  // namespace brevanta_protocol
