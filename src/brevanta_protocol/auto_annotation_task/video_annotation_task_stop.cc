// Stopping and cleaning up the video annotation task.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "brevanta_protocol/auto_annotation_task/input_end_report.h"
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"
#include "brevanta_protocol/base_runner.h"
#include "runtime/host_format.h"
#include "runtime/signals.h"

namespace brevanta_protocol {

using brevanta::logging::Level;
using brevanta::logging::LogOptions;

void VideoAnnotationTask::stop(bool wait, bool skip_wait_concept_filter_refresher) {
  {
    std::lock_guard<std::mutex> lock(start_mu_);
    stop_.set();
  }
  std::exception_ptr error;
  try {
    // Started without a child: the input has no video stream.
    const bool started = started_.load() && ffmpeg_.has_value();
    if (started) {
      if (wait) {
        ffmpeg_->terminate();
      } else {
        ffmpeg_->kill();
      }
    }
    const bool self = on_task_thread();
    // The task thread's own cleanup never waits for the refresher, whose
    // inactivity stop may be waiting for the task thread.
    if (self) skip_wait_concept_filter_refresher = true;
    bool joined = false;
    if (wait && !self) {
      if (started) {
        // No frame is read after a stop, and a child blocked writing to the
        // full pipe (a model slower than the stream, a task waiting for its
        // time-of-day window) cannot act on SIGTERM: without the pipe it
        // ends at its next write.
        let_go_of_frames();
        // A child that ignores SIGTERM would keep the task thread reading.
        if (!ffmpeg_->wait(options_.ffmpeg_stop_grace)) kill_lingering_child();
      }
      join_task_thread();
      joined = true;
    }
    // Only a thread that is sure nobody else reads the output drains it.
    if (started) end_child(/*terminate=*/false, /*may_drain=*/self || joined || done_.is_set());
  } catch (...) {
    error = std::current_exception();
  }
  cleanup(wait, skip_wait_concept_filter_refresher);
  if (error) std::rethrow_exception(error);
}

void VideoAnnotationTask::let_go_of_frames() {
  try {
    // Not while the task thread closes the output or drains it.
    std::lock_guard<std::mutex> lock(drain_mu_);
    ffmpeg_->abandon_stdout();
  } catch (const std::exception& e) {
    // The stop goes on: a blocked child is then killed after its grace.
    logger_->warning("cannot let go of the output of ffmpeg (process %d): %s", ffmpeg_->pid(), e.what());
  }
}

void VideoAnnotationTask::end_child(bool terminate, bool may_drain) {
  if (!ffmpeg_) return;
  if (terminate) ffmpeg_->terminate();
  if (may_drain) {
    std::lock_guard<std::mutex> lock(drain_mu_);
    if (ffmpeg_->stdout_fd() >= 0) {
      // Reading the rest lets a terminating child flush and exit; one that
      // keeps writing is killed instead (and its output then just closed).
      if (!ffmpeg_->discard_stdout(options_.ffmpeg_stop_grace)) kill_lingering_child();
      ffmpeg_->close_stdout();
    }
  }
  if (!ffmpeg_->wait(options_.ffmpeg_stop_grace)) kill_lingering_child();
  ffmpeg_->wait();
  // The child is gone: its standard error ends unless a process it started
  // still holds it.
  if (stderr_drain_) stderr_drain_->finish(options_.ffmpeg_stop_grace);
}

std::optional<std::string> VideoAnnotationTask::ffmpeg_failure() {
  const std::optional<runtime::ExitStatus> status = ffmpeg_->wait(options_.ffmpeg_stop_grace);
  // Still running, or its status was lost (reaped elsewhere): nothing to tell.
  if (!status || !status->known()) return std::nullopt;
  const int code = *status->returncode();
  // A stop's own signal ends it too; the stop flag is set before any signal.
  if (code == 0 || stop_.is_set()) return std::nullopt;
  std::string text = code < 0 ? "ffmpeg was ended by signal " + std::to_string(-code) + " (exit status " +
                                    std::to_string(code) + ")"
                              : "ffmpeg exited with status " + std::to_string(code);
  // Its last messages, once the drain has read them all.
  if (stderr_drain_) {
    stderr_drain_->wait_for_end(options_.ffmpeg_stop_grace);
    const std::vector<std::string> lines = stderr_drain_->last_lines();
    if (!lines.empty()) text += "; its last messages:";
    for (const std::string& line : lines) text += "\n" + line;
  }
  return text;
}

std::optional<std::string> VideoAnnotationTask::input_ended_early(const FramesRead& frames) {
  if (!stderr_drain_ || !stderr_drain_->wait_for_end(options_.ffmpeg_stop_grace)) return std::nullopt;
  // The drain picked ffmpeg's first report that counts (`InputEndReport`).
  std::optional<std::string> report = stderr_drain_->first_notable_line();
  std::string text = "The video input ended early: ";
  if (video_extent_) {
    const std::optional<std::string> short_of =
        frames_fall_short(*video_extent_, frames, std::chrono::milliseconds(sample_ms_), input_broke_off_.load());
    // The frames reached the end: whatever ffmpeg said on the way, the
    // video was read.
    if (!short_of) return std::nullopt;
    // Where the bytes simply ran out (a file cut in the middle of a packet),
    // the damage ffmpeg found last is the report.
    if (!report) report = stderr_drain_->last_notable_line();
    if (!report) return std::nullopt;
    text += *short_of + "; ffmpeg reported: ";
  } else {
    if (!report) return std::nullopt;
    text += "ffmpeg reported an error reading it: ";
  }
  // Quoted apart: later messages may have pushed it out of the last ones.
  text += *report + "; its last messages:";
  for (const std::string& line : stderr_drain_->last_lines()) text += "\n" + line;
  return text;
}

std::uint64_t VideoAnnotationTask::end_signals() {
  return runtime::signal_arrivals(SIGTERM) + runtime::signal_arrivals(SIGINT);
}

bool VideoAnnotationTask::stop_under_way() const {
  return stop_.is_set() || runner_.is_stop.load() || end_signals() != end_signals_at_start_ ||
         runtime::signal_pending(SIGTERM) || runtime::signal_pending(SIGINT);
}

void VideoAnnotationTask::kill_lingering_child() {
  logger_->warning("ffmpeg (process %d) still running %s after it was asked to end; killing it", ffmpeg_->pid(),
                   runtime::format_timedelta(options_.ffmpeg_stop_grace));
  ffmpeg_->kill();
}

void VideoAnnotationTask::join_task_thread() {
  std::lock_guard<std::mutex> lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void VideoAnnotationTask::cleanup(bool wait, bool skip_wait_concept_filter_refresher) {
  logger_->debug("Cleaning up auto-annotation task");
  refresher_->stop(wait && !skip_wait_concept_filter_refresher);
  watchdog_->stop(wait);
  executor_->shutdown(wait, /*cancel_futures=*/!wait);
  metrics_uploader_->stop(wait);
}

void VideoAnnotationTask::watchdog_timeout() {
  logger_->error("stopping auto-annotation task due to not uploading a batch for %s",
                 runtime::format_timedelta(watchdog_->interval));
  stop(/*wait=*/false);
}

}  // namespace brevanta_protocol
