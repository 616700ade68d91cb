// The item-abort registry: how a cancellation of a work item reaches the
// model, the auto-annotation task it started, and the work loop.
//
// Cancellations arrive from the control connection and from the work streams;
// both call `_trigger_abort`. The registry records the id among the recently
// aborted ids (the last 1000 distinct ids, process-wide), and runs an abort
// job on the abort pool (at most 4 threads named "abort-_<i>"): it stops the
// auto-annotation task that the very same item created, then calls the
// model's abort callback with the id. While the id stays recorded, the
// secrets of the task it stopped stay registered with the process logger
// (`AutoAnnotationTask::log_secrets`), so lines about the id hide them after
// the task is gone. The work loop asks `_is_recently_aborted` to stop sending
// an item's outputs.
//
// `get_item_id()` tells model code which work item the calling thread is
// serving: the work loop sets `_item_id_context()` around each item on its
// polling thread. Threads that model code starts, and the threads of an
// auto-annotation task, see none.
//
// Thread-safety: every function may be called from any thread. Locks, each
// taken alone and never while the callback or a task's `stop` runs:
// the callback lock, the recently-aborted lock, the pool lock. An abort job
// takes the runner's `auto_annotation_tasks_lock` while it stops a task.
//
// Lifetime: a job refers to the runner it was made for; the runner waits in
// its destructor until its jobs have finished (see `AbortJobGate`).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/context_var.h"

namespace brevanta_protocol {

class BaseRunner;

// What an abort callback receives: the id of the cancelled work item. It runs
// on an abort-pool thread, possibly for the same id more than once over the
// process's life; it must be safe to call from any thread.
using ItemAbortCallback = std::function<void(const std::string& item_id)>;

// The id of the work item the calling thread is serving, or none outside a
// work item.
std::optional<std::string> get_item_id();

// Replaces the abort callback (the last registration wins; an empty function
// removes it). Jobs already made keep the callback they were made with.
void register_item_abort_callback(ItemAbortCallback callback);

// Shuts the abort pool down without waiting: jobs already submitted still run
// to their end; the next `_trigger_abort` makes a new pool. Does nothing when
// there is no pool.
void shutdown_abort_executor();

// Records the cancellation of `item_id` and schedules its abort job; returns
// at once. Does nothing for an empty id, or when no callback is registered
// and the id does not begin with "task-". A duplicate of an id still among
// the last 1000 recorded is only logged at debug level. Throws the pool's
// runtime::RuntimeError when it refuses the job (the id stays recorded).
void _trigger_abort(BaseRunner& base_runner, const std::string& item_id);

// Whether `item_id` is among the recently aborted ids (one membership test
// under the registry's lock). An empty id is never recorded.
bool _is_recently_aborted(const std::string& item_id);

// The per-thread "item_id" context behind `get_item_id()`; the work loop
// sets it while it serves an item.
runtime::ContextVar<std::optional<std::string>>& _item_id_context();

// Counts the abort jobs that refer to one runner, so that the runner can wait
// for them before its state goes away. Thread-safe.
class AbortJobGate {
 public:
  AbortJobGate() = default;
  // Waits until no job of this runner is pending or running.
  ~AbortJobGate() { wait_idle(); }
  AbortJobGate(const AbortJobGate&) = delete;
  AbortJobGate& operator=(const AbortJobGate&) = delete;

  void enter();
  void leave();
  // Returns once no job of this runner is pending or running. Must not be
  // called from an abort job of the same runner.
  void wait_idle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t jobs_ = 0;  // guarded by mu_
};

}  // namespace brevanta_protocol
