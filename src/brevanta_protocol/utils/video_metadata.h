// The video probe: what `ffprobe` finds about a video source.
//
// `VideoMetadata` holds the video stream with the largest picture, that
// picture's width and height, the container format name and the duration
// (-1.0 marks a livestream: the probe reported no duration). The auto-annotation
// task maps the chosen stream into its `ffmpeg` command line by
// `highest_resolution_stream_index`, and logs the record's text form. Beside
// these, the record tells whether the probe listed any video stream, and the
// chosen stream's own length and frame interval where the probe gave them:
// a container may run longer than its video (an audio track that goes on),
// and the task measures how far its frames reached against the video's own
// length.
//
// After construction every field is written through a setter that never fails:
// a value that does not pass its check is reported as a warning through the
// record's logger and the field keeps what it held. A record is filled on one
// thread and only read afterwards; it has no lock. It holds its logger by
// reference: the logger must outlive it.
//
// `get_video_metadata` runs `ffprobe` on a video input as a child process with a
// time-out, logs the command line (credentials masked), the return code and the
// output, fails on a non-zero return code, and parses the JSON the program
// prints. It blocks its caller's thread until `ffprobe` has ended and been
// reaped; it takes no lock and touches no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/ffmpeg.h"
#include "runtime/clock.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

// Longest wait for `ffprobe` to finish before it is killed, in whole seconds.
inline constexpr int FFPROBE_METADATA_TIMEOUT_SECONDS = 60;
// Longest process output, in characters, that a log line shows whole.
inline constexpr std::size_t LOG_BUFFER_LIMIT = 5120;

// The probe's JSON has a shape other than the one read (a value that should be
// an object or an array is not).
class JsonShapeError : public runtime::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

class VideoMetadata {
 public:
  explicit VideoMetadata(brevanta::logging::LoggerLike& logger);

  // Builds a record from `ffprobe`'s JSON output (entries
  // stream=index,width,height,start_time,duration,avg_frame_rate,r_frame_rate,
  // nb_frames, the stream tag DURATION and disposition attached_pic, and
  // format=format_name,duration; a stream that is an attached picture, the
  // cover of an audio file, counts as no video stream). `logger` is the
  // record's logger and also receives the warning about a stream without a
  // usable size. Throws InvalidArgumentError when `output` is not JSON, holds a
  // number beyond the range of a double or nests objects and arrays more than
  // 64 levels deep, and JsonShapeError when the JSON has another shape; logs
  // nothing then. Takes time linear in the length of `output`.
  static VideoMetadata from_ffprobe_output(std::string_view output, brevanta::logging::LoggerLike& logger);

  const std::string& format_name() const { return format_name_; }
  std::int64_t highest_resolution_stream_index() const { return highest_resolution_stream_index_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  double duration_seconds() const { return duration_seconds_; }
  // Whether the probe listed a video stream at all (sized or not; an
  // attached picture is none).
  bool has_video_stream() const { return has_video_stream_; }
  // The chosen stream's own length in seconds: its "duration"; otherwise its
  // "DURATION" tag (where Matroska keeps it, "HH:MM:SS.nnnnnnnnn"), less the
  // stream's start time when the tag lies beyond it (the tag then holds the
  // time the stream ends, as ffmpeg writes it). Nullopt when the probe gave
  // neither as a positive finite number, or chose no stream.
  std::optional<double> video_stream_seconds() const { return video_stream_seconds_; }
  // Whether that length came from the "DURATION" tag.
  bool video_stream_length_from_tag() const { return video_stream_length_from_tag_; }
  // The chosen stream's frame interval in seconds: one over its average frame
  // rate ("avg_frame_rate", "10/1"), or over its base rate ("r_frame_rate")
  // when the average is unknown ("0/0"). Nullopt when neither is a positive
  // finite rate.
  std::optional<double> frame_interval_seconds() const { return frame_interval_seconds_; }
  // The chosen stream's frame count as its container states it
  // ("nb_frames": an MP4's sample table, an AVI's header); nullopt when the
  // probe gave no positive whole number (Matroska, MPEG-TS, a fragmented
  // MP4's empty index). A claim of the file's, not a count of what is there.
  std::optional<std::int64_t> frame_count() const { return frame_count_; }

  // Setters take a raw value as the probe's JSON holds it (text or number).
  // A rejected value logs one warning and leaves the field unchanged.
  // Stores a text as is; another JSON value as its JSON text.
  void set_format_name(const nlohmann::json& value);
  // Accepts an integer of 0 or more.
  void set_highest_resolution_stream_index(const nlohmann::json& value);
  // Accept an integer above 0.
  void set_width(const nlohmann::json& value);
  void set_height(const nlohmann::json& value);
  // Accepts the text "N/A" (stored as -1.0, a livestream) or a number of 0 or
  // more (infinity included).
  void set_duration_seconds(const nlohmann::json& value);

  // "[format_name: ...; highest_resolution_stream_index: 0; width: 0; height: 0;
  // duration_seconds: 0.0]".
  std::string to_string() const;

 private:
  // Stores the integer form of `value` in `field` when it is `min` or more;
  // otherwise warns "Invalid {what} value: {value}".
  void set_checked_int(std::int64_t& field, const nlohmann::json& value, std::int64_t min, const char* what);

  // Takes the chosen stream's length, frame interval and frame count from
  // `stream` (values that are absent or unreadable leave them unknown).
  void set_video_stream_timing(const nlohmann::json& stream);

  std::string format_name_;
  std::int64_t highest_resolution_stream_index_ = 0;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  double duration_seconds_ = 0.0;
  bool has_video_stream_ = false;
  std::optional<double> video_stream_seconds_;
  bool video_stream_length_from_tag_ = false;
  std::optional<double> frame_interval_seconds_;
  std::optional<std::int64_t> frame_count_;
  brevanta::logging::LoggerLike* logger_;  // not owned
};

// A raw JSON value as an integer: an integer unchanged; a finite floating
// number truncated toward zero; a text holding a decimal whole number (blanks
// around it and a leading sign allowed). Empty for anything else, and for a
// value outside 64 bits. Never throws.
std::optional<std::int64_t> _to_int(const nlohmann::json& value);
// A raw JSON value as a floating number: a number; a text holding a decimal
// number with optional fraction and exponent, blanks around it and a leading
// sign, or "inf"/"infinity"/"nan" in any letter case. Empty for anything else.
// Never throws.
std::optional<double> _to_float(const nlohmann::json& value);
// A raw JSON value in plain form for warnings: a text unchanged, an integer in
// decimal, a floating number as the host prints it (640.0), anything else as
// JSON text.
std::string plain_form(const nlohmann::json& value);

// Masks in one pass every secret a text may hold (see `mask_known_secrets`).
using SecretMask = std::function<std::string(std::string_view)>;

// The log form of a process output: empty for an empty output; otherwise the
// output as UTF-8 (strict; InvalidArgumentError on an invalid sequence),
// masked whole by `mask` (empty: with the secrets registered with the process
// logger), then cut to its first LOG_BUFFER_LIMIT characters followed by
// "... (truncated, total {bytes} bytes)" when longer.
std::string _format_ffprobe_output_log(std::string_view output, const SecretMask& mask = {});

// What the probe may be told beyond the video input. The defaults are the
// production values; tests shorten the durations and point at a fake program.
struct VideoProbeSettings {
  // The program run; a name without a slash is searched on PATH.
  std::string ffprobe_path = "ffprobe";
  // Longest wait for the program before it is killed.
  runtime::Duration timeout = std::chrono::seconds(FFPROBE_METADATA_TIMEOUT_SECONDS);
  // After the kill, longest wait for the rest of the output. The killed program
  // itself ends at once; only a process it started could hold the pipes open.
  runtime::Duration kill_drain_timeout = std::chrono::seconds(10);
  // Masks what the caller knows to be secret (its URL's user-info and query,
  // its key) together with every secret registered with the process logger,
  // in one pass with their union (see united_log_secrets.h), in the program's
  // output before it is cut and before the generic URL masking: the program
  // prints URL forms that the generic masking cannot tell from other text.
  // Empty: the registered secrets and the generic masking. Must not throw.
  SecretMask mask_known_secrets;
  // Given the program's standard error whole, as it printed it (before any
  // masking), once the program has exited 0 and before its output is
  // parsed: the caller's own reading of what it said about the input (did
  // its read of the input break off?). Whatever it logs, it masks. An
  // exception passes to the probe's caller. Empty: none.
  std::function<void(std::string_view)> read_messages;
};

// Probes `video_input` (a URL or path given to `ffprobe` after "-i", unchanged)
// and returns its metadata. `logger` gets the debug, warning and error lines of
// the probe and the record's warnings. `api_key`, when not empty, is sent as the
// value of an "Authorization: Key ..." header for reading the input.
//
// Throws InvalidArgumentError when `api_key` holds a CR or LF (it would add
// header lines), or when an output of the program is not valid UTF-8;
// runtime::SpawnError when the program cannot be started; RuntimeError
// "ffprobe failed with non-zero exit code: N" on a non-zero return code (-9 after
// the time-out's kill); and the parse errors of `from_ffprobe_output`.
VideoMetadata get_video_metadata(const std::string& video_input, brevanta::logging::LoggerLike& logger,
                                 const std::string& api_key = "",
                                 std::string_view ffmpeg_protocol_whitelist = DEFAULT_PROTOCOL_WHITELIST,
                                 const VideoProbeSettings& settings = {});

}  // namespace brevanta_protocol
