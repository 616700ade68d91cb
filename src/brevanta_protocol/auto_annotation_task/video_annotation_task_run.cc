// The task thread of the video annotation task: activation, frame loop,
// draining of uploads, end steps.
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "brevanta_protocol/auto_annotation_task/annotations.h"
#include "brevanta_protocol/auto_annotation_task/frame_container.h"
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"
#include "brevanta_protocol/base_runner.h"

namespace brevanta_protocol {

namespace api = brevanta::api;
using brevanta::logging::Level;
using brevanta::logging::LogOptions;

bool VideoAnnotationTask::start_component_unless_stopped(const std::function<void()>& start_fn) {
  std::lock_guard<std::mutex> lock(start_mu_);
  if (stop_.is_set()) return false;
  start_fn();
  return true;
}

void VideoAnnotationTask::run() {
  thread_id_.store(std::this_thread::get_id());
  try {
    if (!stop_.is_set()) run_frames();
  } catch (...) {
    // Raised while reporting the failure: ends this run only. A stop that
    // came meanwhile (and shut the upload path down) is no fault.
    logger_->log(stop_.is_set() ? Level::debug : Level::error, LogOptions{.exc_info = true},
                 "Auto-annotation task %s raised while ending", task_id_);
  }
  finish_run();
}

void VideoAnnotationTask::run_frames() {
  // Set while the frame stream is opened or read: a failure then may be
  // ffmpeg's own.
  bool reading_stream = false;
  // How far the frames read reached, and how many they were: whether the
  // input ended early.
  FramesRead frames_read;
  try {
    // Nothing to read frames from: ffmpeg was not started.
    if (!has_video_stream_) throw runtime::RuntimeError("The video input has no video stream");
    // The demuxer is linked in, so it is always ready.
    if (!start_component_unless_stopped([this] {
          metrics_uploader_->start();
          watchdog_->start();
        })) {
      return;
    }
    const bool active = refresher_->wait_for_task_activation(
        settings_.TIME_OF_DAY_INACTIVE_MAX_WAIT, settings_.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL,
        [this] { uploader_->on_task_inactive(*batcher_, /*stop=*/false); });
    if (!active) return;
    uploader_->send_notice(std::nullopt, kNoticeTaskActive, *batcher_, /*force=*/true);
    refresher_->set_inactive_callback([this] { uploader_->on_task_inactive(*batcher_, /*stop=*/true); });
    if (!start_component_unless_stopped([this] { refresher_->start(); })) return;

    bool attempted = false;
    bool succeeded = false;
    bool submitted = false;
    {
      // A stop on this thread (from the model, or the pacer's) drains and
      // closes the output: to the container that is the end of the stream,
      // and the descriptor's number is never read again once it may be reused.
      // Opening the container reads the stream's start.
      reading_stream = true;
      auto container = std::make_unique<FrameContainer>([this](std::span<char> buffer) -> std::size_t {
        return ffmpeg_->stdout_fd() < 0 ? 0 : ffmpeg_->read_stdout(buffer);
      });
      FramePacer::Options pacer_options;
      pacer_options.is_livestream = is_livestream_;
      pacer_options.frame_drop_chance_controller = video_setup_.frame_drop_chance_controller.get();
      pacer_options.task_id = task_id_;
      pacer_options.stop_without_wait = [this] { stop(/*wait=*/false); };
      pacer_options.clock = options_.clock;
      if (options_.random) pacer_options.random = options_.random;
      FramePacer pacer(settings_, *frame_logger_, *logger_, std::move(pacer_options));
      FrameSequence frames = read_frames(*container, pacer);
      // After a stop nothing of a frame would be sent: stop predicting at once.
      while (!stop_.is_set()) {
        reading_stream = true;
        std::optional<Frame> frame = frames.next();
        reading_stream = false;
        if (!frame) break;
        const runtime::Duration frame_time = frame->frame_time;
        if (!frames_read.first) frames_read.first = frame_time;
        frames_read.last = frame_time;
        ++frames_read.count;
        if (frame->data.empty()) {
          uploader_->send_notice(frame_time, kNoticeSkippingFrames, *batcher_);
          continue;
        }
        attempted = true;
        api::RunnerItemOutput output = runner_.runner_item_predict(build_frame_predict_request(std::move(frame->data)));
        const api::Status& status = output.multi_output_response().status();
        if (status.code() != api::SUCCESS) {
          logger_->log(Level::error, LogOptions{.frame_time = frame_time}, "failed to predict frame: %s",
                       status.ShortDebugString());
          uploader_->send_notice(frame_time, kNoticePredictFailure, *batcher_);
          continue;
        }
        succeeded = true;
        if (submit_frame_outputs(output, frame_time, *concept_filter_, identity_, *logger_, *batcher_, *uploader_)) {
          submitted = true;
        }
      }
    }
    if (stop_.is_set()) return;
    // The stream ended: ffmpeg failing or killed is no completion, and no
    // failure either when a stop is under way (whose path ends the task).
    if (std::optional<std::string> failure = ffmpeg_failure()) {
      if (stop_under_way()) {
        logger_->debug("Auto-annotation task %s: ffmpeg ended during a stop: %s", task_id_, *failure);
        return;
      }
      throw runtime::RuntimeError(*failure);
    }
    if (stop_.is_set()) return;
    // An input that broke off ends the stream as its end would: the frames
    // are not the whole video.
    if (std::optional<std::string> cut_short = input_ended_early(frames_read)) {
      throw runtime::RuntimeError(*cut_short);
    }
    if (attempted && !succeeded) throw runtime::RuntimeError("All predictions failed.");
    uploader_->async_upload_annotations(*batcher_, /*force=*/true);
    logger_->debug("waiting for all annotation uploads to finish...");
    executor_->wait_until_idle(&stop_);
    if (stop_.is_set() || executor_->is_shutdown()) return;
    if (submitted && !at_least_one_prediction_uploaded_.is_set()) {
      throw runtime::RuntimeError("All predicted annotations failed.");
    }
    uploader_->send_notice(std::nullopt, kNoticeTaskCompleted, *batcher_, /*force=*/true);
  } catch (const std::exception& e) {
    std::string details = e.what();
    // The demuxer's text hides why the stream failed when ffmpeg did; and
    // ffmpeg ended as a stop is under way fails no task.
    bool ffmpeg_ended_by_stop = false;
    if (reading_stream && !stop_.is_set()) {
      if (std::optional<std::string> failure = ffmpeg_failure()) {
        details = *failure;
        ffmpeg_ended_by_stop = stop_under_way();
      } else if (std::optional<std::string> cut_short = input_ended_early(frames_read)) {
        // ffmpeg ended well, with too little to make a stream of (no frame).
        details = *cut_short;
      }
    }
    if (stop_.is_set() || ffmpeg_ended_by_stop) {
      // The stop ended the stream or the upload path under the run: it ends
      // the task by its own path, with no failure notice.
      logger_->log(Level::debug, LogOptions{.exc_info = true}, "Auto-annotation task %s ended by a stop", task_id_);
      return;
    }
    logger_->log(Level::error, LogOptions{.exc_info = true}, "Auto-annotation task %s failed.", task_id_);
    // Masked once with the task's secrets and the process's together.
    const AnnotationMetadata metadata{{"details", secrets_.mask_with_log_secrets(details)}};
    uploader_->send_notice(std::nullopt, kNoticeTaskFailed, *batcher_, /*force=*/true, &metadata);
  }
}

void VideoAnnotationTask::finish_run() noexcept {
  try {
    if (!stop_.is_set()) {
      end_child(/*terminate=*/true, /*may_drain=*/true);
      // Not waiting for the refresher thread: its inactivity stop may be
      // waiting for this thread right now.
      cleanup(/*wait=*/true, /*skip_wait_concept_filter_refresher=*/true);
    } else if (ffmpeg_) {
      // The stop that was requested ends the child and cleans up; this
      // thread is the output's only reader, so it closes it.
      std::lock_guard<std::mutex> lock(drain_mu_);
      ffmpeg_->close_stdout();
    }
  } catch (...) {
    logger_->log(Level::error, LogOptions{.exc_info = true}, "Cleaning up auto-annotation task %s failed", task_id_);
  }
  done_.set();
  logger_->info("Auto-annotation task %s done.", task_id_);
}

}  // namespace brevanta_protocol
