// A worker pool fed from a bounded pending queue.
//
// `ThreadPoolExecutorLimitedDeque` runs background jobs on `max_workers`
// threads while keeping the backlog bounded and measurable. Submitted items
// wait in the executor's own pending deque (capacity `max_queue_size`); one
// consumer thread hands the oldest waiting item to an inner thread pool only
// while fewer than `max_workers` handed-over items are uncompleted, so nothing
// waits inside the pool and `get_pending_queue_size()` is the whole backlog.
// Items are handed over in the order they were queued. When the pending queue
// is full, `submit` either waits for room (`QueueFullBehavior::BLOCK`, telling
// the block callback before each wait) or drops the oldest pending item to
// make room (`QueueFullBehavior::DROP`, telling the drop callback). `submit`
// hands back no handle: an item's result or failure is never read, and a
// failing item ends quietly.
//
// An item is a function with positional and keyword arguments kept apart, so
// that the callbacks can see what an item carries (for example the batch an
// upload job would have sent).
//
// Thread-safety: every public method may be called from any thread.
//
// Callbacks: the block callback runs on the submitting thread with the
// executor's lock held; it may call the queries (`get_in_progress_size`,
// `get_pending_queue_size`, `is_shutdown`, `max_queue_size`), which re-enter
// the lock, but not `submit`, `shutdown` or `wait_until_idle`. The drop
// callback runs without the lock on the thread that discards the item: a
// submitter under DROP, the caller of `shutdown` with `cancel_futures`, or the
// consumer thread when the inner pool refuses an item. A failing callback ends
// the call that invoked it with its failure.
//
// Blocking: `submit` under BLOCK, `wait_until_idle` and `shutdown(wait=true)`
// block. Every change of state (an item queued, taken, dropped or completed,
// shutdown) wakes all waiters; in addition every wait on the executor's
// condition ends after one wait slice (3 s by default) and checks again, which
// bounds how late a stop event passed to `wait_until_idle` is noticed.
//
// Threads: one consumer thread ("deque-consumer") and the inner pool's worker
// threads ("deque-worker_<i>"). They share the executor's internal state with
// the handle, so no thread can outlive what it touches. The destructor marks
// the executor shut down, discards the items still pending WITHOUT telling the
// drop callback (whose state may already be gone), cancels handed-over items
// that have not started, logs one warning with the number of items so lost
// (when there are any), and joins the consumer and the workers, except the
// calling thread when it is one of them; an item or a callback may destroy
// the last handle, also in the middle of the `submit` or `shutdown` that
// called it. Call `shutdown` first to have pending items run (or reported as
// dropped) before the callbacks' state goes away.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/event.h"

namespace brevanta_protocol {

// What `submit` does when the pending queue is full.
enum class QueueFullBehavior {
  DROP,   // "drop": the oldest pending item is removed and the new one queued
  BLOCK,  // "block": `submit` waits until there is room
};

// "drop" or "block".
const char* to_string(QueueFullBehavior behavior);

// Positional and keyword arguments of a pending item.
using ItemArgs = std::vector<std::any>;
using ItemKwargs = std::map<std::string, std::any>;
// The function of a pending item; it is called with the item's own arguments.
using ItemFn = std::function<void(const ItemArgs& args, const ItemKwargs& kwargs)>;
// A block or drop callback, told of the item concerned.
using ItemCallback = std::function<void(const ItemFn& fn, const ItemArgs& args, const ItemKwargs& kwargs)>;

// The longest single wait on the executor's condition.
inline constexpr runtime::Duration kConditionWaitTimeout = std::chrono::seconds(3);

class ThreadPoolExecutorLimitedDeque {
 public:
  struct Options {
    // Worker threads of the inner pool; below 1 is refused by the pool.
    int max_workers = 0;
    // Capacity of the pending queue; at least 1.
    int max_queue_size = 0;
    QueueFullBehavior queue_full_behavior = QueueFullBehavior::BLOCK;
    ItemCallback block_callback;  // may be empty
    ItemCallback drop_callback;   // may be empty
    // The longest single wait on the condition.
    runtime::Duration condition_wait_timeout = kConditionWaitTimeout;
  };

  // Builds the inner pool and starts the consumer thread, last. Fails with
  // runtime::InvalidArgumentError "max_queue_size must be greater than 0"
  // before anything is created, or with the inner pool's
  // runtime::InvalidArgumentError for `max_workers` below 1; no thread is
  // started then.
  explicit ThreadPoolExecutorLimitedDeque(Options options);
  ~ThreadPoolExecutorLimitedDeque();

  ThreadPoolExecutorLimitedDeque(const ThreadPoolExecutorLimitedDeque&) = delete;
  ThreadPoolExecutorLimitedDeque& operator=(const ThreadPoolExecutorLimitedDeque&) = delete;

  // Queues `fn` with its arguments. On a full queue: BLOCK waits for room
  // (block callback before every wait slice), DROP drops the oldest pending
  // item (drop callback) and does not wait. Fails with runtime::RuntimeError
  // "Cannot submit new work after shutdown" once shutdown has been requested,
  // also while blocked; the item is then not queued. A failing callback ends
  // the call with its failure and the item is not queued.
  void submit(ItemFn fn, ItemArgs args = {}, ItemKwargs kwargs = {});

  // Stops accepting work. With `cancel_futures`, drops every pending item,
  // oldest first, telling the drop callback (which already sees
  // `is_shutdown()` true). With `wait`, joins the consumer, which first hands
  // every remaining pending item to the pool. Then shuts the inner pool down
  // with the same flags (with `wait`, after every handed-over item ended).
  // Without `wait` and without `cancel_futures`, items still pending when the
  // pool is shut down are dropped by the consumer (see the .cc). Repeating it
  // is harmless. A drop callback's failure ends the call at once.
  // REQUIRES with `wait`: not called on one of the executor's own threads
  // (an item or a callback there); such a call fails with
  // runtime::RuntimeError after marking the executor shut down.
  void shutdown(bool wait = true, bool cancel_futures = false);

  // Items taken from the pending queue whose completion is not yet counted.
  int get_in_progress_size() const;
  // Items waiting in the pending queue.
  int get_pending_queue_size() const;
  bool is_shutdown() const;
  // Capacity of the pending queue, fixed at construction. Lock-free.
  int max_queue_size() const;

  // Returns once nothing is pending or running, or once `additional_stop_event`
  // (may be null) is seen set, whichever comes first; the caller cannot tell
  // which. The event is checked after every wake-up and at least once per
  // wait slice.
  void wait_until_idle(const runtime::Event* additional_stop_event = nullptr) const;

  // The behaviour on a full queue. The owner may change it at any time;
  // `submit` reads it afresh on every pass of its full-queue loop.
  QueueFullBehavior queue_full_behavior() const;
  void set_queue_full_behavior(QueueFullBehavior behavior);

 private:
  struct State;
  std::shared_ptr<State> state_;  // never null
};

}  // namespace brevanta_protocol
