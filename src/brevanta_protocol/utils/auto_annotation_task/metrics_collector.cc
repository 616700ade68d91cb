/*
 * Implements the task's metrics collector. Each recording takes the lock, bumps a counter and
 * folds durations into last, maximum and running-mean statistics, and pop swaps the window out
 * under that same lock. The running means keep integer ticks, rounded half to even at each step.
 * Upload-queue sizes are read from the gauge functions only in pop, after the lock is released.
 */
#include "brevanta_protocol/utils/auto_annotation_task/metrics_collector.h"

#include <utility>

namespace brevanta_protocol {

namespace {

// `numerator / denominator` rounded to the nearest integer, halves to even.
// REQUIRES: denominator > 0.
std::int64_t divide_half_even(std::int64_t numerator, std::int64_t denominator) {
  // Division truncates toward zero, so the remainder has the numerator's sign, and rounding moves
  // the quotient one step away from zero. Examples: 7/2 gives 3 remainder 1, twice 2 equals 2 and
  // 3 is odd, so the result is 4; -5/2 gives -2 remainder -1, a tie with an even quotient, so it
  // stays -2; 5/3 gives 1 remainder 2, twice 4 exceeds 3, so the result is 2.
  std::int64_t quotient = numerator / denominator;
  const std::int64_t remainder = numerator % denominator;
  const std::int64_t twice = 2 * (remainder < 0 ? -remainder : remainder);
  if (twice > denominator || (twice == denominator && quotient % 2 != 0)) quotient += remainder < 0 ? -1 : 1;
  return quotient;
}

// Folds `x` into last / max / running mean with its (incremented) count.
void fold(runtime::Duration x, std::int64_t& count, std::optional<runtime::Duration>& last,
          std::optional<runtime::Duration>& max, std::optional<runtime::Duration>& avg) {
  last = x;
  ++count;
  // An empty maximum marks the first sample since the last reset, and that sample seeds both the
  // maximum and the mean.
  if (!max) {
    max = x;
    avg = x;
    return;
  }
  // The mean moves by the sample's difference from it, divided by the new count. Example: with a
  // mean of 10 after one sample, a next sample of 15 makes count 2; 5/2 rounds half to even to 2,
  // so the mean becomes 12.
  if (x > *max) max = x;
  *avg += runtime::Duration(divide_half_even((x - *avg).count(), count));
}

}  // namespace

UploadQueueSizes UploadQueueSizes::of(const ThreadPoolExecutorLimitedDeque& executor) {
  return {[&executor] { return executor.get_pending_queue_size(); },
          [&executor] { return executor.get_in_progress_size(); }};
}

MetricsCollector::MetricsCollector(const ThreadPoolExecutorLimitedDeque& upload_executor, const runtime::Clock& clock)
    : MetricsCollector(UploadQueueSizes::of(upload_executor), clock) {}

MetricsCollector::MetricsCollector(UploadQueueSizes upload_queue, const runtime::Clock& clock)
    : _upload_executor(std::move(upload_queue)), clock_(clock) {
  _m.start_time = clock_.wall_now();
}

void MetricsCollector::record_frame_processed(runtime::Duration frame_time, runtime::Duration delay) {
  std::lock_guard lock(_lock);
  ++_m.frames_processed;
  _update_frame_time(frame_time);
  _update_stream_delay(delay);
}

void MetricsCollector::record_frame_skipped(runtime::Duration frame_time, runtime::Duration delay) {
  std::lock_guard lock(_lock);
  ++_m.frames_skipped;
  _update_frame_time(frame_time);
  _update_stream_delay(delay);
}

void MetricsCollector::record_frame_dropped(runtime::Duration frame_time) {
  std::lock_guard lock(_lock);
  ++_m.frames_dropped;
  _update_frame_time(frame_time);
}

void MetricsCollector::record_annotations_uploaded(std::int64_t count, runtime::Duration latency) {
  std::lock_guard lock(_lock);
  _m.annotations_uploaded += count;
  _update_upload_latency(latency);
}

void MetricsCollector::record_annotations_failed(std::int64_t count, runtime::Duration latency) {
  std::lock_guard lock(_lock);
  _m.annotations_failed += count;
  _update_upload_latency(latency);
}

void MetricsCollector::record_batch_dropped(std::int64_t count) {
  std::lock_guard lock(_lock);
  _m.annotations_dropped += count;
}

void MetricsCollector::update_frame_drop_chance(double frame_drop_chance) {
  std::lock_guard lock(_lock);
  _m.current_frame_drop_chance = frame_drop_chance;
}

TaskMetrics MetricsCollector::pop() {
  TaskMetrics snapshot;
  runtime::WallTime now;
  {
    std::lock_guard lock(_lock);
    // The end time is read under the lock and becomes both this snapshot's end and the next
    // window's start, so consecutive windows meet exactly.
    now = clock_.wall_now();
    snapshot = _m;
    _reset_cumulative_metrics(now);
  }
  snapshot.upload_queue_size = _upload_executor.get_pending_queue_size();
  snapshot.upload_in_progress_size = _upload_executor.get_in_progress_size();
  snapshot.end_time = now;
  return snapshot;
}

void MetricsCollector::_update_frame_time(runtime::Duration frame_time) {
  if (!_m.start_frame_time) _m.start_frame_time = frame_time;
  _m.end_frame_time = frame_time;
}

void MetricsCollector::_update_stream_delay(runtime::Duration delay) {
  fold(delay, stream_delay_count, _m.last_stream_delay, _m.max_stream_delay, _m.avg_stream_delay);
}

void MetricsCollector::_update_upload_latency(runtime::Duration latency) {
  fold(latency, upload_latency_count, _m.last_upload_latency, _m.max_upload_latency, _m.avg_upload_latency);
}

void MetricsCollector::_reset_cumulative_metrics(runtime::WallTime new_start_time) {
  _m.frames_processed = _m.frames_dropped = _m.frames_skipped = 0;
  _m.annotations_uploaded = _m.annotations_failed = _m.annotations_dropped = 0;
  upload_latency_count = 0;
  _m.avg_upload_latency.reset();
  _m.max_upload_latency.reset();
  _m.last_upload_latency.reset();
  stream_delay_count = 0;
  _m.avg_stream_delay.reset();
  _m.max_stream_delay.reset();
  _m.last_stream_delay.reset();
  _m.start_frame_time.reset();
  _m.end_frame_time.reset();
  _m.start_time = new_start_time;
}

}  // namespace brevanta_protocol
