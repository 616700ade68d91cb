/*
 * Turns environment variables into a `TaskSettings`, one member at a time. `compute_task_settings`
 * passes each variable to `read_setting` with a converter for its form: integer, whole seconds,
 * decimal seconds, text or shell-split arguments. `read_setting` falls back to the member's
 * default when the variable is unset, and puts the variable's name in front of any conversion
 * error. `task_settings` caches one such computation over the real environment for the life of the
 * process.
 */
#include "brevanta_protocol/auto_annotation_task/settings.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "runtime/load_once.h"
#include "runtime/no_destructor.h"
#include "runtime/settings.h"
#include "runtime/shell_words.h"

namespace brevanta_protocol {
namespace {

// Runs `convert` on the variable's text when it is set; prefixes a failure's
// message with the variable's name, keeping the failure's kind.
template <typename T, typename Convert>
T read_setting(const EnvLookup& env, const char* name, T default_value, Convert convert) {
  const std::optional<std::string> text = env(name);
  // Only an unset variable gives the default; a set but empty text still goes through `convert`.
  if (!text) return default_value;
  try {
    return convert(*text);
  } catch (const SettingOverflowError& e) {
    throw SettingOverflowError(fmt::format("{}: {}", name, e.what()));
  } catch (const runtime::InvalidArgumentError& e) {
    throw runtime::InvalidArgumentError(fmt::format("{}: {}", name, e.what()));
  }
}

std::int64_t convert_int(const std::string& text) { return runtime::parse_int(text); }

// The integer text as that many seconds. A count beyond the duration range is
// well formed, so it overflows rather than being invalid.
runtime::Duration convert_whole_seconds(const std::string& text) {
  std::int64_t seconds = 0;
  try {
    seconds = runtime::parse_int(text);
  } catch (const runtime::IntegerOutOfRangeError& e) {
    throw SettingOverflowError(e.what());
  }
  // The largest count that still fits in 64 bits after multiplying by a million:
  // 9223372036854775807 / 1000000 = 9223372036854. The bound is the same on both sides, so
  // -9223372036854 passes and -9223372036855 overflows.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) {
    throw SettingOverflowError(fmt::format("duration out of range: {}", runtime::quote_text(text)));
  }
  return std::chrono::seconds(seconds);
}

// Drops blanks and signs wherever they stand and lowercases the rest, so "-NaN", " nan" and "+NAN"
// all compare equal to "nan".
bool is_nan_text(std::string_view text) {
  std::string lowered;
  for (char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '+' || c == '-') continue;
    lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return lowered == "nan";
}

// Decimal seconds. Not-a-number is an invalid value; an infinity and a
// magnitude beyond the range overflow.
runtime::Duration convert_decimal_seconds(const std::string& text) {
  try {
    return runtime::parse_seconds(text);
  } catch (const runtime::InvalidArgumentError& e) {
    const std::string_view message = e.what();
    // The code treats a "finite" failure from text that is not NaN (such as "inf") as an overflow,
    // and keeps a NaN as an invalid argument.
    const bool finite_failure = message.starts_with("duration must be a finite") && !is_nan_text(text);
    if (finite_failure || message.starts_with("duration out of range")) throw SettingOverflowError(e.what());
    // A bare rethrow keeps the original exception object and kind.
    throw;
  }
}

std::string convert_text(const std::string& text) { return text; }

}  // namespace

// Unlike the list settings read in `compute_task_settings`, a `shell_split` error here passes out
// without the variable's name in front.
std::vector<std::string> _args_from_env(const std::string& name, std::vector<std::string> default_value,
                                        const EnvLookup& env) {
  const std::optional<std::string> text = env(name);
  if (!text) return default_value;
  return runtime::shell_split(*text);
}

TaskSettings compute_task_settings(const EnvLookup& env) {
  // A default-constructed value, so its member initialisers supply every fallback.
  const TaskSettings d;
  // The assignments run in struct order, so the first variable that fails throws and no later
  // variable is read.
  TaskSettings s;
  s.ANNOTATIONS_UPLOAD_BATCH_SIZE =
      read_setting(env, kAnnotationsUploadBatchSizeEnv, d.ANNOTATIONS_UPLOAD_BATCH_SIZE, convert_int);
  s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL = read_setting(env, kAnnotationsUploadBatchIntervalEnv,
                                                     d.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, convert_decimal_seconds);
  s.ANNOTATIONS_UPLOAD_QUEUE_SIZE =
      read_setting(env, kAnnotationsUploadQueueSizeEnv, d.ANNOTATIONS_UPLOAD_QUEUE_SIZE, convert_int);
  s.FFMPEG_PROTOCOL_WHITELIST =
      read_setting(env, kFfmpegProtocolWhitelistEnv, d.FFMPEG_PROTOCOL_WHITELIST, convert_text);
  s.FRAME_DELAY_SYNC_INTERVAL =
      read_setting(env, kFrameDelaySyncIntervalEnv, d.FRAME_DELAY_SYNC_INTERVAL, convert_decimal_seconds);
  s.FRAME_DELAY_SKIP = read_setting(env, kFrameDelaySkipEnv, d.FRAME_DELAY_SKIP, convert_whole_seconds);
  s.FRAME_DELAY_STOP = read_setting(env, kFrameDelayStopEnv, d.FRAME_DELAY_STOP, convert_whole_seconds);
  s.FRAME_DROP_CHANCE_UPDATE_INTERVAL = read_setting(env, kFrameDropChanceUpdateIntervalEnv,
                                                     d.FRAME_DROP_CHANCE_UPDATE_INTERVAL, convert_decimal_seconds);
  s.METRICS_UPLOAD_INTERVAL =
      read_setting(env, kMetricsUploadIntervalEnv, d.METRICS_UPLOAD_INTERVAL, convert_decimal_seconds);
  s.TIME_OF_DAY_REFRESH_INTERVAL =
      read_setting(env, kTimeOfDayRefreshIntervalEnv, d.TIME_OF_DAY_REFRESH_INTERVAL, convert_decimal_seconds);
  s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL = read_setting(env, kTimeOfDayInactiveWaitIntervalEnv,
                                                      d.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL, convert_decimal_seconds);
  s.TIME_OF_DAY_INACTIVE_MAX_WAIT =
      read_setting(env, kTimeOfDayInactiveMaxWaitEnv, d.TIME_OF_DAY_INACTIVE_MAX_WAIT, convert_decimal_seconds);
  const auto split = [](const std::string& text) { return runtime::shell_split(text); };
  // Routing the argument lists through `read_setting` puts the variable's name in front of
  // `shell_split` errors.
  const auto args = [&env, &split](const char* name, const std::vector<std::string>& default_value) {
    return read_setting(env, name, default_value, split);
  };
  s.FFMPEG_GLOBAL_ARGS = args(kFfmpegGlobalArgsEnv, d.FFMPEG_GLOBAL_ARGS);
  s.FFMPEG_INPUT_ARGS = args(kFfmpegInputArgsEnv, d.FFMPEG_INPUT_ARGS);
  s.FFMPEG_OUTPUT_ARGS = args(kFfmpegOutputArgsEnv, d.FFMPEG_OUTPUT_ARGS);
  return s;
}

const TaskSettings& task_settings() {
  // `NoDestructor` keeps the settings alive through static destruction, so references that
  // `task_settings` returned stay valid until the process exits.
  static runtime::NoDestructor<runtime::LoadOnce<TaskSettings>> settings;
  // The lambda reads the process environment only when `LoadOnce` runs the load.
  return settings->get([] { return compute_task_settings(runtime::get_env); });
}

}  // namespace brevanta_protocol
