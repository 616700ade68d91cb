/*
 * Assembles the ffmpeg argument list from the task's inputs and settings, renders a redacted log
 * line for it, and spawns it with its output piped. The credential decision is the exact match in
 * `uses_credentials`, shared by `probe_api_key` and `build_ffmpeg_args`. This means the probe and
 * the decoder send the authorization value under exactly the same condition.
 */
#include "brevanta_protocol/auto_annotation_task/ffmpeg_command.h"

#include "brevanta_protocol/utils/ffmpeg.h"
#include "runtime/errors.h"
#include "runtime/host_format.h"

namespace brevanta_protocol {
namespace {

bool uses_credentials(const FfmpegCommandInputs& inputs) { return inputs.video_crossorigin == kUseCredentials; }

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

}  // namespace

std::string probe_api_key(const FfmpegCommandInputs& inputs) {
  return uses_credentials(inputs) ? inputs.authorization_value : std::string();
}

std::vector<std::string> build_ffmpeg_args(const FfmpegCommandInputs& inputs, const TaskSettings& settings) {
  std::vector<std::string> args{"ffmpeg"};
  append(args, settings.FFMPEG_GLOBAL_ARGS);
  if (uses_credentials(inputs)) {
    // The check runs only under "use-credentials". For example, the value "abc\r\nX: y" throws
    // before any header argument is added.
    if (inputs.authorization_value.find_first_of("\r\n") != std::string::npos) {
      throw runtime::InvalidArgumentError("authorization value must not contain CR or LF characters");
    }
    args.push_back("-headers");
    args.push_back("Authorization: Key " + inputs.authorization_value);
  }
  args.push_back("-protocol_whitelist");
  args.push_back(settings.FFMPEG_PROTOCOL_WHITELIST);
  append(args, settings.FFMPEG_INPUT_ARGS);
  args.push_back("-i");
  args.push_back(inputs.video_url);
  append(args, settings.FFMPEG_OUTPUT_ARGS);
  // For a stream index of 2, this yields "-map" "0:2".
  args.insert(args.end(), {"-map", "0:" + std::to_string(inputs.stream_index), "-copyts", "-codec", "mjpeg", "-f",
                           "nut"});
  // The rate is passed as a fraction. For example, a `sample_ms` of 200 gives "-r" "1000/200",
  // which is five frames per second.
  if (inputs.sample_ms != 0) {
    args.push_back("-r");
    args.push_back("1000/" + std::to_string(inputs.sample_ms));
  }
  args.push_back("pipe:1");
  return args;
}

std::string ffmpeg_command_log_line(const std::vector<std::string>& args) {
  // Redaction happens before quoting, so the masked text is what gets quoted.
  return runtime::shell_join(redact_args(args));
}

runtime::ChildProcess start_ffmpeg(const std::vector<std::string>& args) {
  runtime::SpawnOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  // ffmpeg reads its standard input for interactive keys.
  options.stdin_null = true;
  return runtime::ChildProcess::spawn(args, options);
}

}  // namespace brevanta_protocol
