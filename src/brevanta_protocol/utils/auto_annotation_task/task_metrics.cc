/*
 * Computes the derived forms of TaskMetrics: text forms print through fixed with snprintf, and
 * message forms split a duration or time point into whole seconds and nanos under each message's
 * sign rule. attr_text maps each name of METRICS_DESIRED_ATTRS to its field or text accessor, so a
 * name added to that list needs a branch there or the debug line throws.
 */
#include "brevanta_protocol/utils/auto_annotation_task/task_metrics.h"

#include <cmath>
#include <cstdio>

#include "runtime/errors.h"

namespace brevanta_protocol {

namespace {

// `value` in fixed notation with `decimals` digits, correctly rounded from its
// exact binary value (ties to even), as the C library prints it.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  // Text longer than 63 characters, which %.3f gives from about 1e59 upward, falls back to
  // std::to_string and its six decimals.
  if (n < 0 || n >= static_cast<int>(sizeof buffer)) return std::to_string(value);
  return buffer;
}

}  // namespace

std::string TaskMetrics::_seconds_str(const OptDuration& duration) {
  if (!duration) return "N/A";
  // A duration of 1.5 s gives "1.500s".
  return fixed(runtime::to_seconds(*duration), 3) + "s";
}

std::string TaskMetrics::current_frame_drop_chance_str() const {
  // A chance of 0.125 gives "12.50%".
  return fixed(current_frame_drop_chance * 100, 2) + "%";
}

std::optional<google::protobuf::Duration> TaskMetrics::_duration_proto(const OptDuration& duration) {
  if (!duration) return std::nullopt;
  // The count is taken as microseconds: -1,500,000 gives seconds -1 and nanos -500,000,000, both
  // negative as a Duration message requires.
  const long long micros = duration->count();
  google::protobuf::Duration out;
  out.set_seconds(micros / 1000000);  // truncates toward zero; the remainder keeps the sign
  out.set_nanos(static_cast<int>(micros % 1000000 * 1000));
  return out;
}

std::optional<google::protobuf::Timestamp> TaskMetrics::_timestamp_proto(
    const std::optional<runtime::WallTime>& timestamp) {
  if (!timestamp) return std::nullopt;
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(timestamp->time_since_epoch()).count();
  long long seconds = micros / 1000000;
  long long rest = micros % 1000000;
  // Timestamp nanos must not be negative, so a negative remainder borrows a second: -1,500,000
  // microseconds gives seconds -2 and nanos 500,000,000.
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  google::protobuf::Timestamp out;
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int>(rest * 1000));
  return out;
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::_frame_time_proto(const OptDuration& frame_time) {
  if (!frame_time) return std::nullopt;
  const double millis = std::trunc(runtime::to_seconds(*frame_time) * 1000.0);
  // Written as a negated >= so that NaN fails too; a frame time between -1 ms and 0 truncates to
  // -0.0, which passes and is sent as 0.
  if (!(millis >= 0.0)) {
    throw runtime::InvalidArgumentError("Frame time out of range for an unsigned millisecond value: " +
                                        _seconds_str(frame_time));
  }
  google::protobuf::UInt64Value out;
  out.set_value(static_cast<std::uint64_t>(millis));
  return out;
}

std::string TaskMetrics::attr_text(std::string_view name) const {
  if (name == "frames_processed") return std::to_string(frames_processed);
  if (name == "frames_dropped") return std::to_string(frames_dropped);
  if (name == "frames_skipped") return std::to_string(frames_skipped);
  if (name == "annotations_uploaded") return std::to_string(annotations_uploaded);
  if (name == "annotations_failed") return std::to_string(annotations_failed);
  if (name == "annotations_dropped") return std::to_string(annotations_dropped);
  if (name == "avg_upload_latency_str") return avg_upload_latency_str();
  if (name == "max_upload_latency_str") return max_upload_latency_str();
  if (name == "last_upload_latency_str") return last_upload_latency_str();
  if (name == "avg_stream_delay_str") return avg_stream_delay_str();
  if (name == "max_stream_delay_str") return max_stream_delay_str();
  if (name == "last_stream_delay_str") return last_stream_delay_str();
  if (name == "upload_in_progress_size") return std::to_string(upload_in_progress_size);
  if (name == "upload_queue_size") return std::to_string(upload_queue_size);
  if (name == "current_frame_drop_chance_str") return current_frame_drop_chance_str();
  // Names match exactly, case included; each of the fifteen names of the list has its branch
  // above.
  throw runtime::InvalidArgumentError("TaskMetrics has no attribute " + std::string(name));
}

}  // namespace brevanta_protocol
