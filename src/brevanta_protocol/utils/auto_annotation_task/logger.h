// The two loggers of an auto-annotation task.
//
// `Logger` is the log adapter through which a task and everything it owns write
// their lines. It starts each message with "[" + the first six characters of the
// task id (with the secrets registered with the process logger at construction
// hidden first, so that the prefix never shows part of one), then, when the
// call names a position in the video (the `frame_time` of `LogOptions`), a
// blank and that position as a duration text, then "] ":
//   "[a1b2c3 0:00:12.480000] message"   or   "[a1b2c3] message"
// so that the lines of several tasks in one process can be told apart and placed
// in the video. Everything else of a call (level, `exc_info`) passes to the
// wrapped logger unchanged; the wrapped logger never sees `frame_time`. A call at
// a level the wrapped logger has disabled does nothing. The adapter changes no
// state after construction and may be used from any number of threads at once,
// as far as the wrapped logger allows (the process logger does).
//
// `FrameLogger` aggregates what happens to the packets the task thread reads
// (processed, dropped because of the frame-drop chance, skipped because of
// excessive delay) into at most two warnings per flush, written once per
// aggregation window or when the drop chance moves by more than 0.01, instead of
// one line per packet. It forwards every outcome to the task's metrics
// collector. It has no lock: one thread (the task thread) uses it.
//
// Ownership: both loggers hold their wrapped logger, the metrics recorder and
// the clock by reference; each must outlive them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/auto_annotation_task/frame_metrics_recorder.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

class Logger final : public brevanta::logging::LoggerLike {
 public:
  // `logger`: the logger every line goes to, at the level of the call.
  Logger(brevanta::logging::LoggerLike& logger, std::string task_id);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Answers for the wrapped logger.
  bool is_enabled_for(brevanta::logging::Level level) const override;
  // Passes the prefixed message and the options without `frame_time` on.
  void emit(brevanta::logging::Level level, std::string message,
            const brevanta::logging::LogOptions& options) noexcept override;

  // The message with its prefix, and `options` without `frame_time`.
  std::pair<std::string, brevanta::logging::LogOptions> process(
      std::string_view message, const brevanta::logging::LogOptions& options) const;

  // Exactly one entry: "task_id" -> the task id.
  const std::map<std::string, std::string>& extra() const { return extra_; }

 private:
  brevanta::logging::LoggerLike& logger_;
  const std::map<std::string, std::string> extra_;
  const std::string short_task_id_;  // the first six characters of the masked task id
};

class FrameLogger {
 public:
  static constexpr runtime::Duration kDefaultLogInterval = std::chrono::seconds(1);

  // `logger`: where the warnings go (the task's `Logger`).
  // `log_interval`: length of the aggregation window.
  // `metrics_collector`: receives every outcome; null for none.
  // `clock`: monotonic time of the window.
  explicit FrameLogger(brevanta::logging::LoggerLike& logger,
                       runtime::Duration log_interval = kDefaultLogInterval,
                       FrameMetricsRecorder* metrics_collector = nullptr,
                       const runtime::Clock& clock = runtime::Clock::real());

  FrameLogger(const FrameLogger&) = delete;
  FrameLogger& operator=(const FrameLogger&) = delete;

  // One packet dropped because of the frame-drop chance. A drop that comes with a
  // new chance first writes out what is pending, then counts itself.
  void drop(runtime::Duration frame_time, double frame_drop_chance);
  // One packet skipped because `delay` is too large; counted before any flush.
  void skip(runtime::Duration frame_time, runtime::Duration delay, double frame_drop_chance);
  // One packet passed on to prediction; counted before any flush.
  void process(runtime::Duration frame_time, runtime::Duration delay, double frame_drop_chance);

  // Writes the pending warnings (drops first, then skips, both with the same
  // total and the latest packet's frame time) and starts a new window.
  void flush();

  // Stores the chance; flushes and returns true when it moved by more than 0.01
  // from the previous packet's chance.
  bool _flush_if_frame_drop_chance_changed(double frame_drop_chance);
  // Flushes and returns true once the window has lasted `log_interval`.
  bool _flush_if_time_passed();

 private:
  brevanta::logging::LoggerLike& logger_;
  const runtime::Duration log_interval_;
  FrameMetricsRecorder* const metrics_collector_;
  const runtime::Clock& clock_;

  long long dropped_count_ = 0;
  long long skipped_count_ = 0;
  long long processed_count_ = 0;
  runtime::Duration last_frame_time_{0};
  double last_drop_frame_chance_ = 0.0;
  runtime::MonoTime last_flush_time_;
  double last_drop_chance_ = 0.0;           // chance of the latest dropped packet
  runtime::Duration last_skip_delay_{0};    // delay of the latest skipped packet
};

}  // namespace brevanta_protocol
