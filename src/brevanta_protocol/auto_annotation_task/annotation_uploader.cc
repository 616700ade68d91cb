/*
 * Moves a task's annotations from a shared batcher to the platform. Notices and frame outputs are
 * added to the batcher under the uploader's batcher lock; each batch the batcher then yields is
 * submitted to the executor, whose job calls `upload`. `upload` sends one batch through the
 * `upload_annotations` part, then feeds the watchdog and the metrics, while the queue-full hooks
 * log and count batches that wait or are dropped. Helpers find a batch's latest frame time, turn
 * one frame's outputs into annotations or an empty-frames notice, and format a time of day.
 */
#include "brevanta_protocol/auto_annotation_task/annotation_uploader.h"

#include <fmt/format.h>

#include <any>
#include <chrono>

#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"

namespace brevanta_protocol {
namespace api = brevanta::api;
using brevanta::logging::Level;

namespace {

// The batch of a pending upload job: its first positional argument.
const AnnotationBatch& batch_of(const ItemArgs& args) { return std::any_cast<const AnnotationBatch&>(args.at(0)); }

}  // namespace

AnnotationUploader::AnnotationUploader(Parts parts) : parts_(std::move(parts)) {}

void AnnotationUploader::send_notice(std::optional<runtime::Duration> frame_time, const std::string& notice,
                                     AnnotationBatcher& batcher, bool force,
                                     const AnnotationMetadata* additional_metadata) {
  {
    std::lock_guard lock(batcher_mu_);
    const std::optional<api::Annotation> last = batcher.peek_last();
    // A notice whose name matches the batcher's last annotation is not added again while it is
    // still last, so repeated empty frames queue one notice; the upload step below still runs.
    const bool repeat = last && notice_name(*last) == notice;
    if (!repeat) {
      parts_.logger->log(Level::debug, {.frame_time = frame_time}, "sending notice '%s'", notice);
      AnnotationMetadata metadata{{kRunnerNoticeKey, notice}};
      if (additional_metadata != nullptr) {
        // Extra metadata is copied after the notice key, so an entry keyed `kRunnerNoticeKey` in
        // it replaces the notice name.
        for (const auto& [key, value] : *additional_metadata) metadata[key] = value;
      }
      batcher.add(_make_annotations(*parts_.identity, *parts_.logger, frame_time, nullptr, &metadata));
    }
  }
  // Called after the lock is released: it takes batcher_mu_ itself, and a std::mutex taken twice
  // by one thread deadlocks.
  async_upload_annotations(batcher, force);
}

void AnnotationUploader::async_upload_annotations(AnnotationBatcher& batcher, bool force) {
  // Only taking a batch holds the lock; submitting does not, so a submit that waits on a full
  // queue does not block threads adding to the batcher.
  const auto next_batch = [&] {
    std::lock_guard lock(batcher_mu_);
    return batcher.get(force);
  };
  // Stops at the first missing or empty batch; `force` is passed to the batcher on every take.
  for (std::optional<AnnotationBatch> batch = next_batch(); batch && !batch->empty(); batch = next_batch()) {
    // The batch travels as the job's first std::any argument, which batch_of reads back here and
    // in both queue-full hooks.
    parts_.executor->submit([this](const ItemArgs& args, const ItemKwargs&) { upload(batch_of(args)); },
                            ItemArgs{std::any(std::move(*batch))});
  }
}

void AnnotationUploader::upload(const AnnotationBatch& annotations) {
  const std::optional<runtime::Duration> max_frame_time = _get_annotations_batch_max_frame_time(annotations);
  const int count = static_cast<int>(annotations.size());
  parts_.logger->log(Level::info, {.frame_time = max_frame_time}, "uploading batch of %d annotations", count);
  if (controller_ != nullptr) {
    if (const std::optional<double> chance = controller_->adjust()) parts_.metrics->update_frame_drop_chance(*chance);
  }
  const runtime::MonoTime start = parts_.clock->mono_now();
  AnnotationBatch failed;
  // Set only when the call returned, failed annotations or not.
  bool returned = false;
  try {
    failed = parts_.upload_annotations(annotations, parts_.logger->is_enabled_for(Level::debug));
    returned = true;
  } catch (...) {
    parts_.logger->log(Level::error, {.exc_info = true, .frame_time = max_frame_time}, "failed to upload annotations");
    // A throw counts the whole batch as failed.
    failed = annotations;
  }
  // Only a call that returned shows the platform is reachable.
  if (returned && parts_.reset_watchdog) parts_.reset_watchdog();
  // Timed from before the call, so failed and thrown attempts are measured too.
  const auto upload_time = std::chrono::duration_cast<runtime::Duration>(parts_.clock->mono_now() - start);
  // Only a batch with no failed annotation counts as uploaded; otherwise just the failed count is
  // recorded.
  if (failed.empty()) {
    parts_.metrics->record_annotations_uploaded(count, upload_time);
    // Notices alone do not set the flag; the first non-notice annotation sets it, and the loop
    // stops there.
    for (const api::Annotation& annotation : annotations) {
      if (!is_notice_annotation(annotation)) {
        parts_.at_least_one_prediction_uploaded->set();
        break;
      }
    }
  } else {
    parts_.metrics->record_annotations_failed(static_cast<int>(failed.size()), upload_time);
  }
}

void AnnotationUploader::on_upload_queue_full_block(const ItemFn&, const ItemArgs& args, const ItemKwargs&) {
  const AnnotationBatch& annotations = batch_of(args);
  parts_.logger->log(Level::debug, {.frame_time = _get_annotations_batch_max_frame_time(annotations)},
                     "waiting to upload batch of %d annotations due to full queue...",
                     static_cast<int>(annotations.size()));
}

void AnnotationUploader::on_upload_queue_full_drop(const ItemFn&, const ItemArgs& args, const ItemKwargs&) {
  // The stop signal is checked before executor shutdown, so a drop while both hold reports "stop
  // signal".
  const char* reason = parts_.stop_event->is_set()       ? "stop signal"
                       : parts_.executor->is_shutdown() ? "shutdown"
                                                        : "overload";
  const AnnotationBatch& annotations = batch_of(args);
  const int count = static_cast<int>(annotations.size());
  parts_.logger->log(Level::warning, {.frame_time = _get_annotations_batch_max_frame_time(annotations)},
                     "dropping batch of %d annotations due to %s", count, reason);
  parts_.metrics->record_batch_dropped(count);
}

void AnnotationUploader::on_task_inactive(AnnotationBatcher& batcher, bool stop) {
  std::string details = "Task is inactive due to time_of_day_range.";
  // Both the part and its result may be missing; the details then keep only the first sentence.
  if (parts_.next_active_time_of_day) {
    if (const std::optional<api::TimeOfDay> next = parts_.next_active_time_of_day()) {
      details += " The task is scheduled to start at the next active time of day: " + _format_time_of_day(*next) +
                 " UTC.";
    }
  }
  const AnnotationMetadata additional{{"details", details}};
  // Sent with force, which async_upload_annotations passes to the batcher when taking batches.
  send_notice(std::nullopt, kNoticeTaskInactive, batcher, /*force=*/true, &additional);
  if (stop && parts_.stop_task) parts_.stop_task();
}

std::optional<runtime::Duration> _get_annotations_batch_max_frame_time(const AnnotationBatch& annotations) {
  std::optional<std::uint64_t> max_ms;
  for (const api::Annotation& annotation : annotations) {
    for (const api::Frame& frame : annotation.data().frames()) {
      // Frame times are in milliseconds; a batch with no frame at all yields nullopt.
      if (!max_ms || frame.frame_info().time() > *max_ms) max_ms = frame.frame_info().time();
    }
  }
  if (!max_ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*max_ms));
}

bool submit_frame_outputs(api::RunnerItemOutput& output, runtime::Duration frame_time, ConceptFilter& concept_filter,
                          const AnnotationIdentity& identity, brevanta::logging::LoggerLike& logger,
                          AnnotationBatcher& batcher, AnnotationUploader& uploader) {
  bool has_data = false;
  for (api::Output& out : *output.mutable_multi_output_response()->mutable_outputs()) {
    // Outputs the concept filter rejects are skipped and count as no data.
    if (!concept_filter.filter(*out.mutable_data())) continue;
    std::vector<api::Annotation> annotations = _make_annotations(identity, logger, frame_time, out.mutable_data());
    {
      std::lock_guard<std::mutex> lock(uploader.batcher_lock());
      batcher.add(std::move(annotations));
    }
    has_data = true;
  }
  // A frame with no kept output still reports an empty-frames notice at its time; the result says
  // whether any output was kept.
  if (has_data) {
    uploader.async_upload_annotations(batcher);
  } else {
    uploader.send_notice(frame_time, kNoticeEmptyFrames, batcher);
  }
  return has_data;
}

std::string _format_time_of_day(const api::TimeOfDay& tod) {
  std::string text = fmt::format("{}:{:02}", tod.hours(), tod.minutes());
  // Seconds show when they or the nanos are nonzero; hours are not padded: 9h 5m 0s 500000000ns
  // gives "9:05:00.5".
  if (tod.seconds() != 0 || tod.nanos() != 0) text += fmt::format(":{:02}", tod.seconds());
  if (tod.nanos() != 0) {
    std::string nanos = fmt::format("{:09}", tod.nanos());
    // Trailing zeros are cut, so 500000000 becomes "5"; the nanos are nonzero here, so a non-zero
    // character is always found.
    nanos.erase(nanos.find_last_not_of('0') + 1);
    text += "." + nanos;
  }
  return text;
}

}  // namespace brevanta_protocol
