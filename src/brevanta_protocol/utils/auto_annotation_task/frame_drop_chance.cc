#include "brevanta_protocol/utils/auto_annotation_task/frame_drop_chance.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/errors.h"

namespace brevanta_protocol {

namespace {

// The uploads that may wait before frames start being dropped: 10 % of the capacity.
double threshold_of(int max_queue_size) {
  if (max_queue_size <= 0) throw runtime::InvalidArgumentError("max_queue_size must be positive.");
  return max_queue_size * 0.1;
}

}  // namespace

PendingQueueGauge PendingQueueGauge::of(const ThreadPoolExecutorLimitedDeque& executor) {
  return {executor.max_queue_size(), [&executor] { return executor.get_pending_queue_size(); }};
}

FrameDropChanceController::FrameDropChanceController(const ThreadPoolExecutorLimitedDeque& executor,
                                                     runtime::Duration update_interval, const runtime::Clock& clock)
    : FrameDropChanceController(PendingQueueGauge::of(executor), update_interval, clock) {}

FrameDropChanceController::FrameDropChanceController(PendingQueueGauge gauge, runtime::Duration update_interval,
                                                     const runtime::Clock& clock)
    : gauge_(std::move(gauge)),
      updated_interval_(update_interval),
      clock_(clock),
      queue_size_threshold_(threshold_of(gauge_.max_queue_size)) {
  const double queue_remaining_capacity = gauge_.max_queue_size - queue_size_threshold_;
  if (queue_remaining_capacity < 1) {
    throw runtime::InvalidArgumentError("queue_remaining_capacity must be greater than or equal with 1");
  }
  _last_time_updated = clock_.mono_now();
  // The two ends of the error (setpoint minus pending count): a full queue and an empty one.
  _init_pid_controller(-queue_remaining_capacity, queue_size_threshold_);
}

// Derives the gains from the error range so that the terms keep known sizes
// whatever the capacity: the proportional term reaches 0.4 at the far end of
// the range, a jump across the whole queue between two updates gives a
// derivative term of 0.2, and the integral term stays within [-0.8, 0.1], so
// a long backlog alone can raise the chance by 0.8 and a long idle stretch
// holds it down by at most 0.1.
void FrameDropChanceController::_init_pid_controller(double min_error, double max_error) {
  const double max_abs_error = std::max(std::abs(max_error), std::abs(min_error));
  const double kp = 0.4 / max_abs_error;
  const double kd = 0.2 / (max_error - min_error);
  const double ki = 0.095 / max_abs_error;
  _pid_controller.emplace(kp, ki, kd, /*integral_decay_rate=*/0.1, /*integral_min=*/-0.8 / ki,
                          /*integral_max=*/0.1 / ki);
}

double FrameDropChanceController::get() const {
  std::lock_guard lock(_lock);
  return _current_value;
}

std::optional<double> FrameDropChanceController::adjust() {
  std::lock_guard lock(_lock);
  if (_get_time_since_last_update() < updated_interval_) return std::nullopt;
  const int pending_queue_size = gauge_.get_pending_queue_size();
  _adjust_based_on_queue_size(pending_queue_size);
  return _current_value;
}

PIDController FrameDropChanceController::pid_controller() const {
  std::lock_guard lock(_lock);
  return *_pid_controller;
}

runtime::Duration FrameDropChanceController::_get_time_since_last_update() const {
  return std::chrono::duration_cast<runtime::Duration>(clock_.mono_now() - _last_time_updated);
}

void FrameDropChanceController::_adjust_based_on_queue_size(int current_size) {
  // One recomputation is one unit of PID time (dt left at 1.0).
  const double output = _pid_controller->compute(/*setpoint=*/queue_size_threshold_,
                                                 /*measured_value=*/current_size);
  _set(-output);
}

void FrameDropChanceController::_set(double new_value) {
  _current_value = std::min(std::max(new_value, min_value), max_value);
  _last_time_updated = clock_.mono_now();
}

}  // namespace brevanta_protocol
