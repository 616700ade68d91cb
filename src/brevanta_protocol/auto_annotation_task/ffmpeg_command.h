// The `ffmpeg` command of an auto-annotation task: its argument list, the
// line that logs it, and starting it as the task's child process.
//
// The child decodes the task's video and writes the probed stream to its
// standard output as a NUT stream of JPEG images with the source's time
// stamps, which the frame reader demultiplexes.
//
// The argument list may carry the task's access token (in an "Authorization:
// Key ..." request header) and a URL with credentials; only
// `ffmpeg_command_log_line` may show it in a log. All functions but
// `start_ffmpeg` are pure; all may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta_protocol/auto_annotation_task/settings.h"
#include "runtime/child_process.h"

namespace brevanta_protocol {

// The cross-origin mode under which the task's credentials go with requests
// for the video (exact, case-sensitive).
inline constexpr std::string_view kUseCredentials = "use-credentials";

// What of a task the command depends on.
struct FfmpegCommandInputs {
  std::string video_url;
  std::string video_crossorigin;
  std::string authorization_value;
  // The probed stream to decode (`highest_resolution_stream_index`).
  std::int64_t stream_index = 0;
  // Whole milliseconds between sampled frames; 0 keeps the source's rate.
  std::int64_t sample_ms = 0;
};

// The key the video probe sends: the authorization value under
// "use-credentials", otherwise the empty text (no header).
std::string probe_api_key(const FfmpegCommandInputs& inputs);

// The argument list, in this order: "ffmpeg"; FFMPEG_GLOBAL_ARGS; under
// "use-credentials" "-headers" and "Authorization: Key " + token (also for an
// empty token); "-protocol_whitelist" and the whitelist; FFMPEG_INPUT_ARGS;
// "-i" and the URL; FFMPEG_OUTPUT_ARGS; "-map" and "0:<stream_index>";
// "-copyts"; "-codec" "mjpeg"; "-f" "nut"; "-r" "1000/<sample_ms>" when
// sample_ms is not 0; "pipe:1".
// Throws runtime::InvalidArgumentError "authorization value must not contain
// CR or LF characters" when the header would carry one (it would add header
// lines to the request).
std::vector<std::string> build_ffmpeg_args(const FfmpegCommandInputs& inputs, const TaskSettings& settings);

// The command for the log: `redact_args` (header value and URL credentials
// masked), shell-quoted and joined by blanks.
std::string ffmpeg_command_log_line(const std::vector<std::string>& args);

// Starts the command with its standard output and standard error each to a
// pipe (the caller reads the output through the returned handle and takes
// the error pipe with `release_stderr`: ffmpeg's messages name its input,
// credentials included, so they are masked before they are logged);
// standard input is /dev/null (ffmpeg would otherwise read this process's
// input for its interactive keys). A program name without a slash is
// searched on PATH.
// Throws runtime::SpawnError when it cannot be started.
runtime::ChildProcess start_ffmpeg(const std::vector<std::string>& args);

}  // namespace brevanta_protocol
