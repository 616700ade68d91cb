#include "brevanta_protocol/utils/auto_annotation_task/logger.h"

#include <cmath>

#include "brevanta/utils/log_secrets.h"
#include "runtime/host_format.h"

namespace brevanta_protocol {

namespace {

// The first `count` characters of UTF-8 `text`: a cut never splits a
// character (a continuation byte stays with the character it belongs to).
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

using brevanta::logging::Level;
using brevanta::logging::LoggerLike;
using brevanta::logging::LogOptions;

Logger::Logger(LoggerLike& logger, std::string task_id)
    : logger_(logger),
      extra_{{"task_id", task_id}},
      // Cut after masking: six characters of an echoed credential would not
      // be recognised as one any more.
      short_task_id_(first_characters(brevanta::logging::mask_log_secrets(task_id), 6)) {}

bool Logger::is_enabled_for(Level level) const { return logger_.is_enabled_for(level); }

std::pair<std::string, LogOptions> Logger::process(std::string_view message,
                                                   const LogOptions& options) const {
  std::string text = "[" + short_task_id_;
  if (options.frame_time) {
    text += ' ';
    text += runtime::format_timedelta(*options.frame_time);
  }
  text += "] ";
  text += message;
  LogOptions passed = options;
  passed.frame_time.reset();
  // The prefix is text no mask has seen yet.
  passed.masked_with_registered.reset();
  return {std::move(text), std::move(passed)};
}

void Logger::emit(Level level, std::string message, const LogOptions& options) noexcept {
  try {
    auto [text, passed] = process(message, options);
    logger_.emit(level, std::move(text), passed);
  } catch (...) {
    // Only an allocation failure gets here: the line still goes out, unprefixed.
    LogOptions passed = options;
    passed.frame_time.reset();
    passed.masked_with_registered.reset();
    logger_.emit(level, std::move(message), passed);
  }
}

FrameLogger::FrameLogger(LoggerLike& logger, runtime::Duration log_interval,
                         FrameMetricsRecorder* metrics_collector, const runtime::Clock& clock)
    : logger_(logger),
      log_interval_(log_interval),
      metrics_collector_(metrics_collector),
      clock_(clock),
      last_flush_time_(clock.mono_now()) {}

void FrameLogger::drop(runtime::Duration frame_time, double frame_drop_chance) {
  _flush_if_frame_drop_chance_changed(frame_drop_chance);
  last_frame_time_ = frame_time;
  last_drop_chance_ = frame_drop_chance;
  ++dropped_count_;
  _flush_if_time_passed();
  if (metrics_collector_ != nullptr) metrics_collector_->record_frame_dropped(frame_time);
}

void FrameLogger::skip(runtime::Duration frame_time, runtime::Duration delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  last_skip_delay_ = delay;
  ++skipped_count_;
  if (!_flush_if_frame_drop_chance_changed(frame_drop_chance)) _flush_if_time_passed();
  if (metrics_collector_ != nullptr) metrics_collector_->record_frame_skipped(frame_time, delay);
}

void FrameLogger::process(runtime::Duration frame_time, runtime::Duration delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  ++processed_count_;
  if (!_flush_if_frame_drop_chance_changed(frame_drop_chance)) _flush_if_time_passed();
  if (metrics_collector_ != nullptr) metrics_collector_->record_frame_processed(frame_time, delay);
}

bool FrameLogger::_flush_if_frame_drop_chance_changed(double frame_drop_chance) {
  const double old_chance = last_drop_frame_chance_;
  last_drop_frame_chance_ = frame_drop_chance;
  // Compared with the previous packet's chance, not the chance at the last
  // flush: a chance creeping by 0.01 or less per packet never flushes here.
  if (std::abs(old_chance - frame_drop_chance) <= 0.01) return false;
  flush();
  return true;
}

bool FrameLogger::_flush_if_time_passed() {
  if (clock_.mono_now() - last_flush_time_ < log_interval_) return false;
  flush();
  return true;
}

void FrameLogger::flush() {
  const long long total_count = processed_count_ + dropped_count_ + skipped_count_;
  const LogOptions at_frame{.frame_time = last_frame_time_};
  if (dropped_count_ > 0) {
    logger_.log(Level::warning, at_frame,
                "dropped %d out of %d packets due to frame drop chance of %.2f%%", dropped_count_,
                total_count, last_drop_chance_ * 100);
    dropped_count_ = 0;
  }
  if (skipped_count_ > 0) {
    logger_.log(Level::warning, at_frame, "skipped %d out of %d packets due to excessive delay of %.3fs",
                skipped_count_, total_count, runtime::to_seconds(last_skip_delay_));
    skipped_count_ = 0;
  }
  processed_count_ = 0;
  last_flush_time_ = clock_.mono_now();
}

}  // namespace brevanta_protocol
