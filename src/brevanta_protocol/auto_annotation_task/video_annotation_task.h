// The video auto-annotation task: the concrete `AutoAnnotationTask`.
//
// Construction validates the request and wires the task's parts without
// starting anything but the upload executor's consumer. `start()` probes the
// video, starts the `ffmpeg` child (a NUT stream of JPEG frames on its
// standard output) and the task thread, and answers the work item at once;
// a probe that fails while a stop is under way (see `stop_under_way`) makes
// it throw `TaskStartStopped` instead of the probe's error.
// The task thread reads and paces the frames, predicts each kept frame
// through the runner's `runner_item_predict`, prunes the outputs with the
// task's concept filter, batches annotations and notices for the upload
// worker, and at its end cleans up (unless a stop does) and marks the task
// done. `stop` may come from any thread, repeatedly.
//
// Secrets: the video URL's credentials and the key are registered with the
// process logger for the task object's whole life (construction to
// destruction), so that every line of the process hides them; the task's own
// lines are also masked on their way to the runner's logger, which model code
// may have replaced.
//
// Threads and owners (all owned by the task object):
//   task thread      started by `start`; joined by a waiting stop from another
//                    thread, or at the latest by the destructor; a stop on
//                    the task thread itself never joins it.
//   ffmpeg child     started by `start`; killed/terminated by a stop or by the
//                    task thread's end (killed when still running
//                    `ffmpeg_stop_grace` after SIGTERM), reaped once; its
//                    output pipe is read and closed only by the task thread
//                    while it runs. A stop on the task thread (from the model
//                    or the pacer) ends the frame loop before the next frame.
//                    When its stream ends without a stop, the task thread
//                    waits (for the grace at most) for its exit: a failure or
//                    a signal the task did not send fails the task, unless
//                    the runner is stopping or the process got SIGTERM or
//                    SIGINT meanwhile (a signal to the process group reaches
//                    the child too). An exit 0 fails the task too when the
//                    input ended early: ffmpeg reported its bytes stopped
//                    and the frames fall short of the video's probed
//                    extent (or, with none, it reported a read error of the
//                    input). An input without a video stream starts no
//                    ffmpeg: the task thread fails the task at once. A
//                    waiting stop from another thread lets go of the output
//                    first, so a child blocked on a full pipe ends at once.
//   stderr drain     the "ffmpeg-stderr" thread, started by `start` with the
//                    child; logs the child's messages masked and keeps the
//                    last ones, its first report that the input's bytes
//                    stopped and the last damage to a packet it found; ends
//                    at the end of the child's standard error and is joined by
//                    whoever reaps the child (`end_child`), at the latest by
//                    the destructor.
//   refresher        started by the task thread; its inactivity callback stops
//                    the task (waiting for the task thread). The task
//                    thread's own cleanup therefore never waits for the
//                    refresher thread: a waiting stop from another thread or
//                    the destructor joins it.
//   watchdog, metrics uploader, upload executor: started by construction or
//                    the task thread, stopped by the cleanup, joined at the
//                    latest by the destructor.
// Locks: `start_mu_` (a stop request against the starting of components;
// never held while waiting), `join_mu_` (serialises joining the task thread;
// held while joining, never taken by the task thread), the uploader's batcher
// lock. None is taken under another.
//
// The destructor stops the task without waiting if needed and joins every
// thread; it must not run on one of the task's own threads (the task thread
// and the companions hold no owning reference, so it cannot).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "brevanta/client/inputs.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/auto_annotation_task.h"
#include "brevanta_protocol/auto_annotation_task/annotation_uploader.h"
#include "brevanta_protocol/auto_annotation_task/ffmpeg_command.h"
#include "brevanta_protocol/auto_annotation_task/frame_pacer.h"
#include "brevanta_protocol/auto_annotation_task/input_end_report.h"
#include "brevanta_protocol/auto_annotation_task/settings.h"
#include "brevanta_protocol/auto_annotation_task/stderr_drain.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "brevanta_protocol/auto_annotation_task/upload_metrics_adapter.h"
#include "brevanta_protocol/auto_annotation_task/video_setup.h"
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter_refresher.h"
#include "brevanta_protocol/utils/auto_annotation_task/logger.h"
#include "brevanta_protocol/utils/auto_annotation_task/metrics_collector.h"
#include "brevanta_protocol/utils/auto_annotation_task/metrics_uploader.h"
#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "brevanta_protocol/utils/video_metadata.h"
#include "brevanta_protocol/utils/watchdog.h"
#include "runtime/child_process.h"
#include "runtime/clock.h"
#include "runtime/errors.h"
#include "runtime/event.h"
#include "runtime/named_thread.h"

namespace brevanta_protocol {

class BaseRunner;

// A request whose task names no worker.
class TaskIndexError : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "IndexError"; }
};

// What a test or an embedding may replace; the defaults are the production ones.
struct VideoAnnotationTaskOptions {
  // Null: the process's task settings (loaded once).
  const TaskSettings* settings = nullptr;
  // How the video is probed (program, time-outs).
  VideoProbeSettings probe;
  // The program started in place of "ffmpeg" (searched on PATH without a slash).
  std::string ffmpeg_program = "ffmpeg";
  // How long `ffmpeg` may take to end after it was asked to (SIGTERM) before
  // it is killed; the same bound applies to reading the rest of its output.
  runtime::Duration ffmpeg_stop_grace = std::chrono::seconds(5);
  // The task's time: pacing, metrics, and the UTC time of day its concepts'
  // windows are judged by.
  const runtime::Clock* clock = &runtime::Clock::real();
  // Random source of the livestream's frame dropping; empty: the process's.
  UniformRandom random;
};

class VideoAnnotationTask final : public AutoAnnotationTask {
 public:
  // Validates `request` in a fixed order and builds the task's parts; throws
  // runtime::InvalidArgumentError, runtime::NotImplementedError (input source
  // type), TaskIndexError (no worker) or a part's own error. Nothing is left
  // running when it throws.
  VideoAnnotationTask(const std::string& item_id, const brevanta::api::AutoAnnotationRequest& request,
                      BaseRunner& runner, const std::string& base_url, VideoAnnotationTaskOptions options = {});
  ~VideoAnnotationTask() override;

  bool is_done() const noexcept override { return done_.is_set(); }
  brevanta::api::RunnerItemOutput start() override;
  void stop(bool wait = false, bool skip_wait_concept_filter_refresher = false) override;
  std::vector<std::string> log_secrets() const override { return log_secrets_.secrets(); }

  const std::string& task_id() const { return task_id_; }
  bool is_livestream() const { return is_livestream_; }
  // The child's process id once started, otherwise -1.
  int ffmpeg_pid() const;

 private:
  // The companions built after validation (upload executor first).
  void build_components();
  // The task thread's body.
  void run();
  // Activation, the frame loop and the draining of uploads; a failure is
  // reported as the "task-failed" notice.
  void run_frames();
  // The task thread's end steps.
  void finish_run() noexcept;
  void cleanup(bool wait, bool skip_wait_concept_filter_refresher);
  void watchdog_timeout();
  // Ends the child the way a waiting stop does (terminate, drain, close,
  // reap) when this thread may read its output. A child still running (or
  // still writing) `ffmpeg_stop_grace` after it was asked to end is killed.
  void end_child(bool terminate, bool may_drain);
  // Kills a child that outlived its grace, with a warning.
  void kill_lingering_child();
  // Waits (for the grace at most) for the child's exit. When it failed, or a
  // signal ended it and no stop was requested, returns the failure's text:
  // its exit status and its last messages (masked). Empty otherwise.
  std::optional<std::string> ffmpeg_failure();
  // Once the child's standard error has ended (waiting for the grace at
  // most), whether the input ended early (input_end_report.h): with the
  // video's extent from the probe, the frames read (`frames`) stop short of
  // it (`frames_fall_short`) and ffmpeg reported that the input's bytes
  // stopped, or damage to a packet (the last such is quoted); without one,
  // ffmpeg reported a read error of the input that no end of a
  // close-delimited body explains. Returns the
  // failure's text then ("The video input ended early: ...", quoting that
  // report, with its last messages); ffmpeg takes such a break for the
  // input's end and exits 0. Empty otherwise, whatever else it said
  // (damage on the way to frames that reach the end, frames that do not
  // decode).
  std::optional<std::string> input_ended_early(const FramesRead& frames);
  // Whether an end of the child now belongs to a stop rather than to a
  // failure: this task's stop, the runner's (which may not have reached this
  // task yet), or SIGTERM or SIGINT reaching the process since the start or
  // pending for it (a signal to the whole process group ends the child too,
  // possibly before a thread of this process has taken it).
  bool stop_under_way() const;
  // SIGTERM and SIGINT arrivals at this process so far.
  static std::uint64_t end_signals();
  // Lets go of the child's output for a stop that reads no more frames: a
  // child blocked writing to the full pipe then ends at once.
  void let_go_of_frames();
  // Probes the video; throws `TaskStartStopped` when the probe failed while
  // a stop is under way (`stop_under_way`), its own error otherwise. Notes
  // in `probe_cut_report_` whether the probe's own read of the input broke
  // off.
  VideoMetadata probe_video(const FfmpegCommandInputs& inputs);
  // Takes the video's extent from the probe (none when the probe's read
  // broke off: logged), then starts ffmpeg on the chosen video stream and
  // the drain of its messages.
  void start_ffmpeg_on(const VideoMetadata& metadata, FfmpegCommandInputs& inputs);
  // Which of ffmpeg's messages tell that the input ended early, by what the
  // probe found (set before ffmpeg starts).
  InputEndReport::Reading input_end_reading() const;
  // Releases what a failed `start` started.
  void release_after_failed_start() noexcept;
  bool on_task_thread() const;
  void join_task_thread();
  bool start_component_unless_stopped(const std::function<void()>& start_fn);

  const VideoAnnotationTaskOptions options_;
  const TaskSettings& settings_;
  const TaskSecrets secrets_;  // the video URL's credentials and the key
  // `secrets_` registered with the process logger from before the task id is
  // checked until everything that may log has gone (members after this one
  // are destroyed first).
  const brevanta::logging::LogSecrets log_secrets_;
  const std::string task_id_;
  BaseRunner& runner_;
  std::unique_ptr<MaskingLogger> masking_logger_;
  std::unique_ptr<Logger> logger_;  // over masking_logger_
  std::string video_url_;
  std::string video_crossorigin_;
  std::string authorization_value_;
  std::unique_ptr<ConceptFilter> concept_filter_;
  std::unique_ptr<brevanta::Inputs> client_;
  AnnotationIdentity identity_;
  std::int64_t sample_ms_ = 0;

  runtime::Event stop_;
  runtime::Event done_;
  runtime::Event at_least_one_prediction_uploaded_;
  std::mutex start_mu_;  // orders a stop request against starting components
  std::mutex join_mu_;   // serialises joining the task thread
  std::mutex drain_mu_;  // serialises draining, letting go of and closing the child's output

  // Companions; declared in the order the destructor may drop them.
  std::unique_ptr<ThreadPoolExecutorLimitedDeque> executor_;
  std::unique_ptr<MetricsCollector> metrics_collector_;
  std::unique_ptr<CollectorUploadMetrics> upload_metrics_;
  std::unique_ptr<MetricsUploader> metrics_uploader_;
  std::unique_ptr<FrameLogger> frame_logger_;
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<AnnotationUploader> uploader_;
  std::unique_ptr<AnnotationBatcher> batcher_;  // guarded by uploader_->batcher_lock()
  std::unique_ptr<ConceptFilterRefresher> refresher_;

  // Set by `start` before the task thread exists; never replaced afterwards.
  bool is_livestream_ = false;
  // Whether the probe found a video stream; without one no ffmpeg starts,
  // and the task thread fails the task.
  bool has_video_stream_ = false;
  // The probe's first report (masked) that its own read of the input broke
  // off.
  std::optional<std::string> probe_cut_report_;
  // The video's extent as the probe found it, when it found one and its
  // read did not break off.
  std::optional<VideoExtent> video_extent_;
  VideoSetup video_setup_;
  std::optional<runtime::ChildProcess> ffmpeg_;
  // ffmpeg reported a stop of the input's bytes that no whole input shows
  // (`InputEndReport::Kind::kStop`); set by the drain's thread (declared
  // before the drain, which outlives none of what it uses).
  std::atomic<bool> input_broke_off_{false};
  std::unique_ptr<StderrDrain> stderr_drain_;  // set with ffmpeg_
  std::uint64_t end_signals_at_start_ = 0;  // SIGTERM and SIGINT arrivals before the probe started
  std::atomic<bool> started_{false};
  runtime::NamedThread thread_;           // joined under join_mu_
  std::atomic<std::thread::id> thread_id_{};  // the task thread's id once started
};

// Builds a `VideoAnnotationTask` (the runner's default task factory).
std::shared_ptr<AutoAnnotationTask> make_video_annotation_task(const std::string& item_id,
                                                               const brevanta::api::AutoAnnotationRequest& request,
                                                               BaseRunner& runner, const std::string& base_url);

// A factory whose tasks use `options`.
AutoAnnotationTaskFactory video_annotation_task_factory(VideoAnnotationTaskOptions options);

}  // namespace brevanta_protocol
