// The chance with which a livestream task drops incoming video frames.
//
// `FrameDropChanceController` watches the pending queue of the task's upload
// executor. While more uploads wait than 10 % of the queue's capacity the
// chance rises; while fewer wait it falls back to 0.0. The value is the
// negated output of a PID controller whose setpoint is that 10 % threshold
// and whose measured value is the pending count, clamped to [0.0, 0.9]. It is
// recomputed only by `adjust()`, at most once per update interval, and each
// recomputation counts as one unit of PID time however long really passed.
//
// Thread-safety: `get()` (the task's frame thread, once per packet) and
// `adjust()` (the upload worker, before each batch) may be called from any
// thread; both take the controller's own lock. Lock order: the controller's
// lock, then inside `adjust` the executor's lock (through
// `get_pending_queue_size`); the executor never calls back in.
//
// Ownership: the controller borrows the executor and the clock; both must
// outlive it. It starts no thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "brevanta_protocol/utils/pid_controller.h"
#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

// What the controller reads of a bounded queue: its capacity, once, and its
// current number of pending items, at each recomputation (callable from any
// thread).
struct PendingQueueGauge {
  int max_queue_size = 0;
  std::function<int()> get_pending_queue_size;

  // The gauge of a bounded executor, which must outlive the gauge.
  static PendingQueueGauge of(const ThreadPoolExecutorLimitedDeque& executor);
};

class FrameDropChanceController {
 public:
  static constexpr runtime::Duration kDefaultUpdateInterval = std::chrono::seconds(1);

  // Watches `executor`. Fails with runtime::InvalidArgumentError
  // "max_queue_size must be positive." for a capacity of 0 or below, then
  // "queue_remaining_capacity must be greater than or equal with 1" when less
  // than one slot remains above the threshold (a capacity of 1). A zero or
  // negative `update_interval` makes every `adjust` recompute.
  explicit FrameDropChanceController(const ThreadPoolExecutorLimitedDeque& executor,
                                     runtime::Duration update_interval = kDefaultUpdateInterval,
                                     const runtime::Clock& clock = runtime::Clock::real());
  // The same over any gauge.
  FrameDropChanceController(PendingQueueGauge gauge, runtime::Duration update_interval,
                            const runtime::Clock& clock = runtime::Clock::real());

  FrameDropChanceController(const FrameDropChanceController&) = delete;
  FrameDropChanceController& operator=(const FrameDropChanceController&) = delete;

  // The current drop chance, in [0.0, 0.9]; 0.0 until the first
  // recomputation. Never recomputes.
  double get() const;

  // When at least the update interval has passed since the last
  // recomputation (or construction), recomputes the chance from the pending
  // count and returns it; otherwise returns nullopt and changes nothing. An
  // error of the pending-count read passes out unchanged, with nothing changed.
  std::optional<double> adjust();

  // The least time between two recomputations.
  runtime::Duration updated_interval() const { return updated_interval_; }
  // The PID setpoint: 10 % of the queue's capacity.
  double queue_size_threshold() const { return queue_size_threshold_; }
  // The PID controller's parameters (a copy, read under the lock).
  PIDController pid_controller() const;

  static constexpr double min_value = 0.0;
  static constexpr double max_value = 0.9;

 private:
  void _init_pid_controller(double min_error, double max_error);
  // REQUIRES: `_lock` held.
  runtime::Duration _get_time_since_last_update() const;
  void _adjust_based_on_queue_size(int current_size);
  void _set(double new_value);

  const PendingQueueGauge gauge_;
  const runtime::Duration updated_interval_;
  const runtime::Clock& clock_;
  const double queue_size_threshold_;

  mutable std::mutex _lock;
  double _current_value = 0.0;             // guarded by _lock
  runtime::MonoTime _last_time_updated;    // guarded by _lock
  std::optional<PIDController> _pid_controller;  // guarded by _lock; set by the constructor
};

}  // namespace brevanta_protocol
