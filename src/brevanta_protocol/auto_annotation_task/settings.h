// The process-wide settings of the video auto-annotation task.
//
// Fifteen settings tune every task of the process: upload batching and
// queueing, the protocol whitelist and extra arguments of `ffmpeg`, the delay
// thresholds of livestream pacing, and the periods of the drop-chance
// controller, the metrics uploader and the time-of-day machinery. Each comes
// from one environment variable (table in settings.cc and below), read once,
// in the order of the struct, when the library loads.
//
// Forms of the values (an unset variable gives the default; a set one is
// always parsed, even when empty):
//   - integer: the host's base-10 integer text (runtime::parse_int);
//   - whole seconds (FRAME_DELAY_SKIP, FRAME_DELAY_STOP): the same integer
//     text, taken as seconds; a fraction fails;
//   - decimal seconds (the other durations): runtime::parse_seconds;
//   - text (the whitelist): unchanged, the empty text included;
//   - argument list (the FFMPEG_..._ARGS): split by `runtime::shell_split`;
//     empty or blank text gives no arguments.
// No range check is made here; zero and negative values pass unchanged, and
// the component that refuses one does so when a task is built.
//
// Loading: `task_settings()` loads once per process, on its first call;
// `ensure_library_loaded()` (constants.h) calls it, so every entry point of the
// library loads the settings. The first variable, in struct order, whose text
// does not convert makes the library unusable: that call and every later one
// throw the same error (runtime::InvalidArgumentError, or `SettingOverflowError`
// for an infinity or a duration beyond the range), whose message starts with
// the variable's name. Nothing is computed during static initialisation.
//
// Thread-safety: concurrent first calls block until the one load finished;
// the settings are read-only afterwards and may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brevanta_protocol/utils/ffmpeg.h"
#include "runtime/clock.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

// A setting's number is well formed but cannot become a duration (an
// infinity, or a magnitude beyond the duration range).
class SettingOverflowError : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "OverflowError"; }
};

// Names of the environment variables, in load order.
inline constexpr const char* kAnnotationsUploadBatchSizeEnv = "BREVANTA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE";
inline constexpr const char* kAnnotationsUploadBatchIntervalEnv =
    "BREVANTA_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS";
inline constexpr const char* kAnnotationsUploadQueueSizeEnv = "BREVANTA_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE";
inline constexpr const char* kFfmpegProtocolWhitelistEnv = "BREVANTA_FFMPEG_PROTOCOL_WHITELIST";
inline constexpr const char* kFrameDelaySyncIntervalEnv = "BREVANTA_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS";
inline constexpr const char* kFrameDelaySkipEnv = "BREVANTA_TASK_FRAME_DELAY_SKIP_SECONDS";
inline constexpr const char* kFrameDelayStopEnv = "BREVANTA_TASK_FRAME_DELAY_STOP_SECONDS";
inline constexpr const char* kFrameDropChanceUpdateIntervalEnv =
    "BREVANTA_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS";
inline constexpr const char* kMetricsUploadIntervalEnv = "BREVANTA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS";
inline constexpr const char* kTimeOfDayRefreshIntervalEnv = "BREVANTA_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS";
inline constexpr const char* kTimeOfDayInactiveWaitIntervalEnv =
    "BREVANTA_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS";
inline constexpr const char* kTimeOfDayInactiveMaxWaitEnv = "BREVANTA_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS";
inline constexpr const char* kFfmpegGlobalArgsEnv = "BREVANTA_FFMPEG_GLOBAL_ARGS";
inline constexpr const char* kFfmpegInputArgsEnv = "BREVANTA_FFMPEG_INPUT_ARGS";
inline constexpr const char* kFfmpegOutputArgsEnv = "BREVANTA_FFMPEG_OUTPUT_ARGS";

// The settings as one load computed them; the member defaults are the
// defaults of an unset variable. Tests build their own to inject durations.
struct TaskSettings {
  // Most annotations in one upload batch.
  std::int64_t ANNOTATIONS_UPLOAD_BATCH_SIZE = 128;
  // A partial batch is released once this long passed since the last release.
  runtime::Duration ANNOTATIONS_UPLOAD_BATCH_INTERVAL = std::chrono::seconds(1);
  // Pending upload batches the upload executor holds.
  std::int64_t ANNOTATIONS_UPLOAD_QUEUE_SIZE = 500;
  // Protocols the probe and `ffmpeg` may open.
  std::string FFMPEG_PROTOCOL_WHITELIST{DEFAULT_PROTOCOL_WHITELIST};
  // Re-anchoring period of the livestream delay measurement.
  runtime::Duration FRAME_DELAY_SYNC_INTERVAL = std::chrono::seconds(60);
  // Delay above which livestream frames are skipped.
  runtime::Duration FRAME_DELAY_SKIP = std::chrono::seconds(30);
  // Delay above which a livestream task stops; also the upload watchdog's interval.
  runtime::Duration FRAME_DELAY_STOP = std::chrono::seconds(300);
  // Update interval of the livestream drop-chance controller.
  runtime::Duration FRAME_DROP_CHANCE_UPDATE_INTERVAL = std::chrono::seconds(5);
  // Period of the metrics uploader.
  runtime::Duration METRICS_UPLOAD_INTERVAL = std::chrono::seconds(5);
  // Period of the concept-filter refresher.
  runtime::Duration TIME_OF_DAY_REFRESH_INTERVAL = std::chrono::seconds(5);
  // Longest single step of the activation wait.
  runtime::Duration TIME_OF_DAY_INACTIVE_WAIT_INTERVAL = std::chrono::seconds(5);
  // Longest time until activation that a task waits for.
  runtime::Duration TIME_OF_DAY_INACTIVE_MAX_WAIT = std::chrono::seconds(600);
  // Arguments right after the program name.
  std::vector<std::string> FFMPEG_GLOBAL_ARGS{"-loglevel", "warning"};
  // Arguments that apply to the input.
  std::vector<std::string> FFMPEG_INPUT_ARGS;
  // Arguments that apply to the output.
  std::vector<std::string> FFMPEG_OUTPUT_ARGS{"-write_index", "0"};
};

// Reads one variable: nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Computes the settings from `env`, reading the variables in struct order.
// Pure apart from `env`; for tests and for the load. Throws as described in
// the header comment, at the first variable that does not convert.
TaskSettings compute_task_settings(const EnvLookup& env);

// The settings of this process, loading them on the first call. Throws the
// load's error, the same kind and message, on every call after a failed load.
const TaskSettings& task_settings();

// The argument list held by the variable `name`: `default_value` when unset,
// otherwise its text split by `runtime::shell_split` (whose errors pass out).
std::vector<std::string> _args_from_env(const std::string& name, std::vector<std::string> default_value,
                                        const EnvLookup& env);

}  // namespace brevanta_protocol
