// The outbound path of an auto-annotation task: notices, batches and uploads.
//
// `AnnotationUploader` serves one task. `send_notice` queues one notice
// annotation in the task's batcher (unless the same notice is already the
// last pending item) and runs an upload step; `async_upload_annotations`
// takes every ready batch out of the batcher and submits one upload job per
// batch to the task's bounded upload executor; the job (`upload`) stores the
// batch through the platform client, resets the upload watchdog when the
// call returns, feeds the task metrics and marks that a prediction reached
// the platform. The executor's queue-full callbacks and the inactivity
// notice live here too.
//
// Threads: the task thread (notices, upload steps), the concept-filter
// refresher thread (`on_task_inactive`), the executor's single worker (the
// jobs), and any thread that makes the executor drop a job (the drop
// callback). Every use of the batcher goes through `batcher_lock()`:
// `send_notice` holds it from its look at the last item through its add;
// `async_upload_annotations` holds it around each `get` and releases it
// before the `submit` of that batch. The batcher lock is never held while a
// job runs, a batch is submitted, or the task is stopped; no other lock is
// taken under it.
//
// Uploads carry the client's own call deadline, so a hung platform holds the
// single upload worker for one deadline at most.
//
// Ownership: the uploader borrows everything in `Parts`; each must outlive
// it and every job it submitted (the task shuts its executor down, waiting,
// before these parts go).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevanta/api/resources.pb.h"
#include "brevanta/api/time.pb.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/auto_annotation_task/annotations.h"
#include "brevanta_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "brevanta_protocol/utils/batcher.h"
#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "runtime/clock.h"
#include "runtime/event.h"

namespace brevanta_protocol {

using AnnotationBatcher = Batcher<brevanta::api::Annotation>;
using AnnotationBatch = std::vector<brevanta::api::Annotation>;

// What the upload path records in the task's metrics. Implementations are
// called from the upload worker and from dropping threads, and must be
// thread-safe and never block on the uploader.
class UploadMetricsRecorder {
 public:
  virtual ~UploadMetricsRecorder() = default;
  virtual void update_frame_drop_chance(double frame_drop_chance) = 0;
  virtual void record_annotations_uploaded(int count, runtime::Duration upload_time) = 0;
  virtual void record_annotations_failed(int count, runtime::Duration upload_time) = 0;
  virtual void record_batch_dropped(int count) = 0;
};

// Stores a batch; returns the annotations that were not stored (empty when
// all were). May throw (any error counts the whole batch as failed).
using UploadAnnotationsFunction = std::function<AnnotationBatch(const AnnotationBatch& batch, bool show_log)>;

// The notice names.
inline constexpr const char* kNoticeTaskActive = "task-active";
inline constexpr const char* kNoticeSkippingFrames = "skipping-frames";
inline constexpr const char* kNoticePredictFailure = "predict-failure";
inline constexpr const char* kNoticeEmptyFrames = "empty-frames";
inline constexpr const char* kNoticeTaskCompleted = "task-completed";
inline constexpr const char* kNoticeTaskFailed = "task-failed";
inline constexpr const char* kNoticeTaskInactive = "task-inactive";

class AnnotationUploader {
 public:
  struct Parts {
    const AnnotationIdentity* identity = nullptr;
    // The task's logger.
    brevanta::logging::LoggerLike* logger = nullptr;
    // The client's upload (Inputs::upload_annotations).
    UploadAnnotationsFunction upload_annotations;
    ThreadPoolExecutorLimitedDeque* executor = nullptr;
    UploadMetricsRecorder* metrics = nullptr;
    // Called after every upload call that returned (the upload watchdog's reset).
    std::function<void()> reset_watchdog;
    // The task's stop signal, for the drop reason.
    const runtime::Event* stop_event = nullptr;
    // Set once a stored batch held a prediction annotation.
    runtime::Event* at_least_one_prediction_uploaded = nullptr;
    // The start of the next active time of day, or nullopt (the concept filter's).
    std::function<std::optional<brevanta::api::TimeOfDay>()> next_active_time_of_day;
    // Stops the task, waiting, but not for the refresher thread.
    std::function<void()> stop_task;
    // Measures the upload latency.
    const runtime::Clock* clock = &runtime::Clock::real();
  };

  explicit AnnotationUploader(Parts parts);

  AnnotationUploader(const AnnotationUploader&) = delete;
  AnnotationUploader& operator=(const AnnotationUploader&) = delete;

  // The livestream's drop-chance controller, adjusted at the start of every
  // job. REQUIRES: set before the first job is submitted (the task does it
  // in `start`, before its thread exists), never changed afterwards.
  void set_frame_drop_chance_controller(FrameDropChanceController* controller) { controller_ = controller; }

  // Serialises every use of the task's batcher (also by the run loop).
  std::mutex& batcher_lock() { return batcher_mu_; }

  // Queues the notice `notice` (metadata "runner_notice" = notice, merged
  // with `additional_metadata`) unless it is already the last pending item,
  // then runs `async_upload_annotations(batcher, force)` in every case.
  // Throws "Cannot submit new work after shutdown" from the executor.
  void send_notice(std::optional<runtime::Duration> frame_time, const std::string& notice, AnnotationBatcher& batcher,
                   bool force = false, const AnnotationMetadata* additional_metadata = nullptr);

  // Submits one upload job per batch that the batcher releases (all pending
  // annotations, in batches, when `force`). Under BLOCK a full queue makes
  // this wait; under DROP the oldest pending batch is dropped.
  void async_upload_annotations(AnnotationBatcher& batcher, bool force = false);

  // The executor's callbacks: a debug line before each wait for room; a
  // warning and a metrics record for a dropped batch, with its reason
  // ("stop signal", "shutdown" or "overload").
  void on_upload_queue_full_block(const ItemFn& fn, const ItemArgs& args, const ItemKwargs& kwargs);
  void on_upload_queue_full_drop(const ItemFn& fn, const ItemArgs& args, const ItemKwargs& kwargs);

  // The forced "task-inactive" notice with the next active time of day; then,
  // when `stop`, stops the task (waiting, but not for the refresher thread).
  void on_task_inactive(AnnotationBatcher& batcher, bool stop);

  // The upload job of one batch (runs on the upload worker).
  void upload(const AnnotationBatch& annotations);

 private:
  Parts parts_;
  FrameDropChanceController* controller_ = nullptr;  // see the setter
  std::mutex batcher_mu_;                             // guards every use of the task's batcher
};

class ConceptFilter;

// The step of the run loop after a frame's successful prediction: prunes each
// output's data with `concept_filter`, adds the annotations of every output
// that keeps something to `batcher` (under the uploader's batcher lock), then
// starts an upload when any did, or sends the "empty-frames" notice when none
// did. Returns whether any output kept something. Runs on the task thread.
bool submit_frame_outputs(brevanta::api::RunnerItemOutput& output, runtime::Duration frame_time,
                          ConceptFilter& concept_filter, const AnnotationIdentity& identity,
                          brevanta::logging::LoggerLike& logger, AnnotationBatcher& batcher,
                          AnnotationUploader& uploader);

// The latest frame time of a batch (the largest frame entry, in whole
// milliseconds), or nullopt when no annotation has a frame entry.
std::optional<runtime::Duration> _get_annotations_batch_max_frame_time(const AnnotationBatch& annotations);

// "8:30", "23:59:59", "8:30:00.5": hours, two-digit minutes, then seconds
// only when seconds or nanos are set, then the nanoseconds without trailing
// zeros when set.
std::string _format_time_of_day(const brevanta::api::TimeOfDay& tod);

}  // namespace brevanta_protocol
