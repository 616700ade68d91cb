// Starting the video annotation task: probe, ffmpeg child, task thread.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "brevanta_protocol/auto_annotation_task/ffmpeg_command.h"
#include "brevanta_protocol/auto_annotation_task/input_end_report.h"
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"
#include "brevanta_protocol/utils/ffmpeg.h"
#include "runtime/host_format.h"
#include "runtime/settings.h"

namespace brevanta_protocol {

namespace api = brevanta::api;

api::RunnerItemOutput VideoAnnotationTask::start() {
  if (started_.load()) throw runtime::RuntimeError("Auto-annotation task was already started.");
  // The demuxer is linked in: there is no "not installed" case to report.
  logger_->info("Starting auto-annotation task on video from %s", redact_url(video_url_));
  // From here on a SIGTERM or SIGINT belongs to a stop: the probe or ffmpeg
  // that it ends (a signal to the process group reaches them too) fails
  // nothing.
  end_signals_at_start_ = end_signals();
  try {
    FfmpegCommandInputs inputs{video_url_, video_crossorigin_, authorization_value_, 0, sample_ms_};
    const VideoMetadata metadata = probe_video(inputs);
    if (logger_->is_enabled_for(brevanta::logging::Level::debug)) {
      logger_->debug("Video metadata: %s", redact_urls_in_text(metadata.to_string()));
    }
    video_setup_ = _setup_based_on_video_metadata(metadata, *executor_, settings_, *logger_, *options_.clock);
    is_livestream_ = video_setup_.is_livestream;
    uploader_->set_frame_drop_chance_controller(video_setup_.frame_drop_chance_controller.get());
    // Without a video stream ffmpeg would pick another: the task thread fails
    // the task instead.
    has_video_stream_ = metadata.has_video_stream();
    if (has_video_stream_) start_ffmpeg_on(metadata, inputs);
    started_.store(true);
    // Under the join lock: a waiting stop from the refresher may look at
    // the handle as soon as the thread runs.
    std::lock_guard<std::mutex> lock(join_mu_);
    thread_ = runtime::NamedThread("auto-annotation-task", [this] { run(); });
  } catch (...) {
    release_after_failed_start();
    throw;
  }
  return task_started_output();
}

void VideoAnnotationTask::start_ffmpeg_on(const VideoMetadata& metadata, FfmpegCommandInputs& inputs) {
  // A probe whose own read broke off found the duration of what it read:
  // the input is judged as one without a duration.
  if (!probe_cut_report_) {
    video_extent_ = video_extent(metadata);
  } else {
    logger_->warning("The video probe's read of the input broke off (%s): the task takes the input for one without "
                     "a known duration",
                     *probe_cut_report_);
  }
  if (video_extent_) {
    logger_->debug("The video runs %s with a frame every %s", video_position_text(video_extent_->length),
                   runtime::format_timedelta(video_extent_->frame_interval));
  }
  inputs.stream_index = metadata.highest_resolution_stream_index();
  std::vector<std::string> args = build_ffmpeg_args(inputs, settings_);
  logger_->debug("Starting subprocess: %s", ffmpeg_command_log_line(args));
  args.front() = options_.ffmpeg_program;
  ffmpeg_.emplace(start_ffmpeg(args));
  // Its messages name its input: masked before they are logged. The drain
  // keeps the first that tells the input's bytes stopped, and the last
  // damage to a packet.
  stderr_drain_ = std::make_unique<StderrDrain>(
      ffmpeg_->release_stderr(), "ffmpeg", secrets_, [](std::string text) { return redact_urls_in_text(text); },
      *logger_, [this, report = InputEndReport(video_url_, input_end_reading())](std::string_view line) mutable {
        switch (report.take(line)) {
          case InputEndReport::Kind::kStop:
            input_broke_off_.store(true);
            return StderrDrain::Notable::kKeepFirst;
          case InputEndReport::Kind::kStopOrEnd:
            return StderrDrain::Notable::kKeepFirst;
          case InputEndReport::Kind::kDamage:
            return StderrDrain::Notable::kKeepLast;
          case InputEndReport::Kind::kBodyEnd:
          case InputEndReport::Kind::kNone:
            break;
        }
        return StderrDrain::Notable::kNo;
      });
}

InputEndReport::Reading VideoAnnotationTask::input_end_reading() const {
  if (video_extent_) return InputEndReport::Reading::kWithExtent;
  return probe_cut_report_ ? InputEndReport::Reading::kAfterProbeBrokeOff : InputEndReport::Reading::kReadErrors;
}

VideoMetadata VideoAnnotationTask::probe_video(const FfmpegCommandInputs& inputs) {
  VideoProbeSettings probe = options_.probe;
  probe.mask_known_secrets = [this](std::string_view text) { return secrets_.mask_with_log_secrets(text); };
  probe.read_messages = [this](std::string_view messages) {
    if (const std::optional<std::string_view> line = probe_read_broke_off(video_url_, messages)) {
      // Quoted in a log line: masked, and cut to its end, where the error is.
      std::string text = redact_urls_in_text(secrets_.mask_with_log_secrets(*line));
      if (text.size() > StderrDrain::kMaxLineBytes) {
        text = "... " + text.substr(text.size() - StderrDrain::kNotableEndBytes);
      }
      probe_cut_report_ = std::move(text);
    }
  };
  try {
    return get_video_metadata(video_url_, *logger_, probe_api_key(inputs), settings_.FFMPEG_PROTOCOL_WHITELIST,
                              probe);
  } catch (const std::exception& e) {
    // The stop's signal (or the init-process duties' kill) ended ffprobe:
    // the item is not started, and nothing failed. A thread that took the
    // signal may be a moment from counting it: looked at a few times.
    for (int look = 0; look < 10; ++look) {
      if (stop_under_way()) throw TaskStartStopped(std::string("the video probe ended during a stop: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw;
  }
}

void VideoAnnotationTask::release_after_failed_start() noexcept {
  try {
    if (ffmpeg_) {
      ffmpeg_->kill();
      ffmpeg_->close_pipes_and_wait();
    }
    if (stderr_drain_) stderr_drain_->finish(options_.ffmpeg_stop_grace);
    executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  } catch (...) {
    logger_->log(brevanta::logging::Level::warning, brevanta::logging::LogOptions{.exc_info = true},
                 "Releasing a failed auto-annotation task start raised an exception");
  }
}

}  // namespace brevanta_protocol
