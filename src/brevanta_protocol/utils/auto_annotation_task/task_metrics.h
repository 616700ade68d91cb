// One metrics window of an auto-annotation task.
//
// `TaskMetrics` records what happened to a task's frames and annotation
// uploads between two metrics uploads, the state of its upload queue and
// frame-drop chance when the window closed, and when the window began and
// ended. `MetricsCollector` (metrics_collector.h) keeps the live window and
// hands out copies; `MetricsUploader` (metrics_uploader.h) writes a copy to a
// debug line (`METRICS_DESIRED_ATTRS`, the text forms) and sends it to the
// platform (the message forms).
//
// A plain value: copying copies every field and shares nothing. No lock; the
// live window is guarded by its collector, a copy belongs to whoever has it.
// Every derived form is computed on each read; message forms build a fresh
// message owned by the caller. Absent (nullopt) is not zero: a latency, delay
// or frame time stays absent until the window records a value.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace brevanta_protocol {

// The items of the uploader's debug line, in order: field names and text
// accessor names of `TaskMetrics`.
inline constexpr std::array<std::string_view, 15> METRICS_DESIRED_ATTRS = {
    "frames_processed",        "frames_dropped",          "frames_skipped",
    "annotations_uploaded",    "annotations_failed",      "annotations_dropped",
    "avg_upload_latency_str",  "max_upload_latency_str",  "last_upload_latency_str",
    "avg_stream_delay_str",    "max_stream_delay_str",    "last_stream_delay_str",
    "upload_in_progress_size", "upload_queue_size",       "current_frame_drop_chance_str",
};

struct TaskMetrics {
  using OptDuration = std::optional<runtime::Duration>;

  std::int64_t frames_processed = 0;      // frames passed on to prediction
  std::int64_t frames_dropped = 0;        // livestream frames dropped by the drop chance
  std::int64_t frames_skipped = 0;        // livestream frames skipped for their delay
  std::int64_t annotations_uploaded = 0;  // annotations of batches uploaded without failure
  std::int64_t annotations_failed = 0;    // annotations whose upload failed
  std::int64_t annotations_dropped = 0;   // annotations of discarded pending batches
  OptDuration avg_upload_latency;
  OptDuration max_upload_latency;
  OptDuration last_upload_latency;
  OptDuration avg_stream_delay;  // how far frame processing lags behind the video's timing
  OptDuration max_stream_delay;
  OptDuration last_stream_delay;
  std::int64_t upload_queue_size = 0;        // batches pending when the window closed
  std::int64_t upload_in_progress_size = 0;  // batches uploading when the window closed
  double current_frame_drop_chance = 0.0;    // 0.0: no frame dropped
  OptDuration start_frame_time;              // position of the window's first frame event
  OptDuration end_frame_time;                // position of its latest frame event
  std::optional<runtime::WallTime> start_time;
  std::optional<runtime::WallTime> end_time;

  // "N/A" when absent; otherwise the seconds with exactly three decimals
  // (correctly rounded, exact ties to even) and "s": 1.500s, -0.250s.
  static std::string _seconds_str(const OptDuration& duration);
  // Normalised Duration: whole seconds toward zero, nanos of the same sign.
  static std::optional<google::protobuf::Duration> _duration_proto(const OptDuration& duration);
  // Seconds since the Unix epoch and nanos = microseconds * 1000.
  static std::optional<google::protobuf::Timestamp> _timestamp_proto(const std::optional<runtime::WallTime>& timestamp);
  // Whole milliseconds: the seconds as a double times 1000, truncated toward
  // zero (1.001 s gives 1000). Fails with runtime::InvalidArgumentError
  // "Frame time out of range for an unsigned millisecond value: <s>" for a
  // negative frame time.
  static std::optional<google::protobuf::UInt64Value> _frame_time_proto(const OptDuration& frame_time);

  std::string avg_upload_latency_str() const { return _seconds_str(avg_upload_latency); }
  std::string max_upload_latency_str() const { return _seconds_str(max_upload_latency); }
  std::string last_upload_latency_str() const { return _seconds_str(last_upload_latency); }
  std::string avg_stream_delay_str() const { return _seconds_str(avg_stream_delay); }
  std::string max_stream_delay_str() const { return _seconds_str(max_stream_delay); }
  std::string last_stream_delay_str() const { return _seconds_str(last_stream_delay); }
  // The chance in percent with exactly two decimals and "%": 12.50%.
  std::string current_frame_drop_chance_str() const;

  auto avg_upload_latency_proto() const { return _duration_proto(avg_upload_latency); }
  auto max_upload_latency_proto() const { return _duration_proto(max_upload_latency); }
  auto last_upload_latency_proto() const { return _duration_proto(last_upload_latency); }
  auto avg_stream_delay_proto() const { return _duration_proto(avg_stream_delay); }
  auto max_stream_delay_proto() const { return _duration_proto(max_stream_delay); }
  auto last_stream_delay_proto() const { return _duration_proto(last_stream_delay); }
  auto start_frame_time_proto() const { return _frame_time_proto(start_frame_time); }
  auto end_frame_time_proto() const { return _frame_time_proto(end_frame_time); }
  auto start_time_proto() const { return _timestamp_proto(start_time); }
  auto end_time_proto() const { return _timestamp_proto(end_time); }

  // The value of the field or text accessor named `name` (one of
  // METRICS_DESIRED_ATTRS) as the debug line shows it: counts in decimal,
  // texts unchanged. Fails with runtime::InvalidArgumentError for another name.
  std::string attr_text(std::string_view name) const;
};

}  // namespace brevanta_protocol
