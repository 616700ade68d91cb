// The thread-safe accumulator of one auto-annotation task's metrics.
//
// `MetricsCollector` holds the task's current metrics window (a
// `TaskMetrics`), which the task's threads update as packets are processed,
// skipped or dropped (through the frame logger, as its
// `FrameMetricsRecorder`), as annotation batches are uploaded, fail or are
// dropped, and as the frame-drop chance changes. `pop()` hands the window out
// as an independent copy and, at the same instant, starts the next one, so
// consecutive windows cover time without gap or overlap and each event counts
// in exactly one window.
//
// Statistics are incremental: last value, maximum and a running mean (in
// whole microseconds, quotients rounded to the nearest, halves to even) with
// its count, so a window needs constant memory. `current_frame_drop_chance`
// is the task's state, not a sum: it survives `pop()`.
//
// Thread-safety: every public operation may be called from any thread; each
// holds the collector's lock (`_lock`, a leaf: nothing else is taken or
// called under it) for its whole body. `pop()` reads the upload queue's sizes
// after releasing it.
//
// Ownership: borrows the queue gauge's executor and the clock; both must
// outlive the collector. No thread, no stop: it lives as long as its task.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "brevanta_protocol/utils/auto_annotation_task/frame_metrics_recorder.h"
#include "brevanta_protocol/utils/auto_annotation_task/task_metrics.h"
#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

// What the collector reads of the task's upload executor when a window closes.
struct UploadQueueSizes {
  std::function<int()> get_pending_queue_size;
  std::function<int()> get_in_progress_size;

  // The sizes of `executor`, which must outlive the gauge.
  static UploadQueueSizes of(const ThreadPoolExecutorLimitedDeque& executor);
};

class MetricsCollector final : public FrameMetricsRecorder {
 public:
  // Starts the first window at `clock`'s current wall time.
  explicit MetricsCollector(const ThreadPoolExecutorLimitedDeque& upload_executor,
                            const runtime::Clock& clock = runtime::Clock::real());
  MetricsCollector(UploadQueueSizes upload_queue, const runtime::Clock& clock = runtime::Clock::real());

  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Frame events (task thread, through the frame logger). Each moves the
  // window's frame-time range; processed and skipped frames also fold `delay`
  // into the stream-delay statistics.
  void record_frame_processed(runtime::Duration frame_time, runtime::Duration delay) override;
  void record_frame_skipped(runtime::Duration frame_time, runtime::Duration delay) override;
  void record_frame_dropped(runtime::Duration frame_time) override;

  // Upload events (upload worker): adds `count` and folds `latency` into the
  // upload-latency statistics.
  void record_annotations_uploaded(std::int64_t count, runtime::Duration latency);
  void record_annotations_failed(std::int64_t count, runtime::Duration latency);
  // A discarded pending batch of `count` annotations (the discarding thread).
  void record_batch_dropped(std::int64_t count);
  // Stored as given, no range check.
  void update_frame_drop_chance(double frame_drop_chance);

  // The window that ends now, with `end_time` now and the upload queue's two
  // sizes as read after the lock was released; the next window starts now.
  TaskMetrics pop();

 private:
  void _update_frame_time(runtime::Duration frame_time);
  void _update_stream_delay(runtime::Duration delay);
  void _update_upload_latency(runtime::Duration latency);
  void _reset_cumulative_metrics(runtime::WallTime new_start_time);

  const UploadQueueSizes _upload_executor;
  const runtime::Clock& clock_;

  std::mutex _lock;
  TaskMetrics _m;                           // guarded by _lock
  std::int64_t stream_delay_count = 0;      // guarded by _lock
  std::int64_t upload_latency_count = 0;    // guarded by _lock
};

}  // namespace brevanta_protocol
