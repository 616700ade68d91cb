#include "brevanta_protocol/utils/video_metadata.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brevanta/utils/log_secrets.h"
#include "runtime/child_process.h"
#include "runtime/host_format.h"

namespace brevanta_protocol {
namespace {

using nlohmann::json;
// Deepest nesting of objects and arrays read from the probe's output.
constexpr int kMaxJsonDepth = 64;
__extension__ typedef unsigned __int128 UInt128;

std::string_view strip(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Checks that `bytes` is strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). Returns the number of characters, and in `*cut` the byte
// offset after the first `limit` characters (the whole length when there are
// no more). Throws InvalidArgumentError at the first invalid sequence.
std::size_t utf8_length(std::string_view bytes, std::size_t limit, std::size_t* cut) {
  auto fail = [&](std::size_t pos, const char* reason) {
    throw runtime::InvalidArgumentError(
        fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                    static_cast<unsigned char>(bytes[pos]), pos, reason));
  };
  std::size_t chars = 0;
  std::size_t i = 0;
  *cut = bytes.size();
  while (i < bytes.size()) {
    if (chars == limit) *cut = i;
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      fail(i, "invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= bytes.size()) fail(i, "unexpected end of data");
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) fail(i, "invalid continuation byte");
    }
    i += len;
    ++chars;
  }
  return chars;
}

// `text` masked whole, by `mask` or (empty) with the registered secrets.
std::string mask_secrets_in(std::string_view text, const SecretMask& mask) {
  return mask ? mask(text) : brevanta::logging::mask_log_secrets(std::string(text));
}

// `text` cut to LOG_BUFFER_LIMIT characters, with the truncation suffix naming
// `total_bytes`. REQUIRES: `text` is valid UTF-8.
std::string truncate_for_log(std::string_view text, std::size_t total_bytes) {
  std::size_t cut = 0;
  if (utf8_length(text, LOG_BUFFER_LIMIT, &cut) <= LOG_BUFFER_LIMIT) return std::string(text);
  return fmt::format("{}... (truncated, total {} bytes)", text.substr(0, cut), total_bytes);
}

void check_utf8(std::string_view bytes) {
  std::size_t cut = 0;
  utf8_length(bytes, std::numeric_limits<std::size_t>::max(), &cut);
}

std::string seconds_text(runtime::Duration d) {
  if (d.count() % 1'000'000 == 0) return std::to_string(d.count() / 1'000'000);
  return runtime::float_repr(runtime::to_seconds(d));
}

// Refuses `text` when its objects and arrays nest deeper than kMaxJsonDepth,
// in one pass that skips the insides of strings. Malformed text is left for
// the parser to refuse. (A parser callback could check the depth too, but the
// library's callback parser rescans an array for discarded values after each
// element, which makes a long array of objects cost quadratic time.)
void check_json_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw runtime::InvalidArgumentError(
            fmt::format("ffprobe output nests deeper than {} levels", kMaxJsonDepth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

const json& member_or(const json& object, const char* key, const json& fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// A number of seconds that the probe gave, when it is positive and finite.
std::optional<double> positive_seconds(const json& value) {
  const std::optional<double> seconds = _to_float(value);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return seconds;
}

// Matroska's "DURATION" tag, "HH:MM:SS.nnnnnnnnn" (hours of any number of
// digits, the fraction optional), in seconds.
std::optional<double> tag_seconds(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  double parts[2] = {0, 0};  // hours, minutes
  for (double& part : parts) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 9) return std::nullopt;
    for (char c : text.substr(0, colon)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      part = part * 10 + (c - '0');
    }
    text.remove_prefix(colon + 1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const std::optional<double> seconds = _to_float(json(std::string(text)));
  if (!seconds || parts[1] >= 60 || *seconds >= 60) return std::nullopt;
  return positive_seconds(parts[0] * 3600 + parts[1] * 60 + *seconds);
}

// A frame rate as the probe gives it ("10/1", "30000/1001"; "0/0" when
// unknown) as the interval between frames, in seconds.
std::optional<double> frame_interval(const json& rate) {
  if (!rate.is_string()) return std::nullopt;
  const std::string& text = rate.get_ref<const std::string&>();
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<std::int64_t> num = _to_int(json(text.substr(0, slash)));
  const std::optional<std::int64_t> den = _to_int(json(text.substr(slash + 1)));
  if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
  return positive_seconds(static_cast<double>(*den) / static_cast<double>(*num));
}

}  // namespace

std::optional<std::int64_t> _to_int(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Finite and inside 64 bits (2^63 itself is just outside).
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = strip(value.get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

std::optional<double> _to_float(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = strip(value.get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent remain valid here (no "nan(...)",
  // no hexadecimal form).
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' &&
        c != '-') {
      return std::nullopt;
    }
  }
  double result = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The host reads an overflowing text as infinity and an underflowing one
    // as zero (or the nearest tiny value), with or without an exponent;
    // strtod rounds the same way (in the C locale, whatever the process's).
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    result = ::strtod_l(std::string(text).c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -result : result;
}

std::string plain_form(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return runtime::float_repr(value.get<double>());
  return value.dump();
}

VideoMetadata::VideoMetadata(brevanta::logging::LoggerLike& logger) : logger_(&logger) {}

void VideoMetadata::set_format_name(const json& value) { format_name_ = plain_form(value); }

void VideoMetadata::set_checked_int(std::int64_t& field, const json& value, std::int64_t min,
                                    const char* what) {
  const auto converted = _to_int(value);
  if (converted && *converted >= min) {
    field = *converted;
  } else {
    logger_->warning("Invalid %s value: %s", what, plain_form(value));
  }
}

void VideoMetadata::set_highest_resolution_stream_index(const json& value) {
  set_checked_int(highest_resolution_stream_index_, value, 0, "stream index");
}

void VideoMetadata::set_width(const json& value) { set_checked_int(width_, value, 1, "width"); }

void VideoMetadata::set_height(const json& value) { set_checked_int(height_, value, 1, "height"); }

void VideoMetadata::set_duration_seconds(const json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == "N/A") {
    duration_seconds_ = -1.0;
    return;
  }
  const auto seconds = _to_float(value);
  if (seconds && *seconds >= 0) {
    duration_seconds_ = *seconds;
  } else {
    logger_->warning("Invalid duration value: %s", plain_form(value));
  }
}

void VideoMetadata::set_video_stream_timing(const json& stream) {
  static const json kNone;
  video_stream_seconds_ = positive_seconds(member_or(stream, "duration", kNone));
  video_stream_length_from_tag_ = false;
  if (!video_stream_seconds_) {
    const json& tags = member_or(stream, "tags", kNone);
    if (tags.is_object()) video_stream_seconds_ = tag_seconds(member_or(tags, "DURATION", kNone));
    video_stream_length_from_tag_ = video_stream_seconds_.has_value();
    // ffmpeg's Matroska muxer writes the time the stream ends: a stream
    // that starts late (its time stamps offset) is that much shorter.
    const std::optional<double> start = positive_seconds(member_or(stream, "start_time", kNone));
    if (video_stream_seconds_ && start && *start < *video_stream_seconds_) *video_stream_seconds_ -= *start;
  }
  const std::optional<std::int64_t> frames = _to_int(member_or(stream, "nb_frames", kNone));
  frame_count_ = frames && *frames > 0 ? frames : std::nullopt;
  frame_interval_seconds_ = frame_interval(member_or(stream, "avg_frame_rate", kNone));
  if (!frame_interval_seconds_) frame_interval_seconds_ = frame_interval(member_or(stream, "r_frame_rate", kNone));
}

std::string VideoMetadata::to_string() const {
  return fmt::format("[format_name: {}; highest_resolution_stream_index: {}; width: {}; height: {}; "
                     "duration_seconds: {}]",
                     format_name_, highest_resolution_stream_index_, width_, height_,
                     runtime::float_repr(duration_seconds_));
}

VideoMetadata VideoMetadata::from_ffprobe_output(std::string_view output, brevanta::logging::LoggerLike& logger) {
  // The probe's JSON nests a few levels; a deeper value would only make the
  // recursive text form (`plain_form`) and the value's destruction deep.
  check_json_depth(output);
  json data;
  try {
    data = json::parse(output);
  } catch (const json::exception& e) {
    // Also a number beyond the range of a double (out_of_range).
    throw runtime::InvalidArgumentError(e.what());
  }
  if (!data.is_object()) throw JsonShapeError("ffprobe output is not a JSON object");

  VideoMetadata metadata(logger);
  static const json kZero = 0;
  static const json kEmptyText = "";
  static const json kEmptyArray = json::array();
  static const json kEmptyObject = json::object();

  const json& streams = member_or(data, "streams", kEmptyArray);
  if (!streams.is_array()) throw JsonShapeError("\"streams\" of the ffprobe output is not an array");
  std::optional<UInt128> chosen_area;
  for (const json& stream : streams) {
    if (!stream.is_object()) throw JsonShapeError("a stream of the ffprobe output is not an object");
    // The probe lists video streams only; a still picture attached to an
    // audio file (its cover) is listed as one, and is none.
    const json& disposition = member_or(stream, "disposition", kEmptyObject);
    if (disposition.is_object() && _to_int(member_or(disposition, "attached_pic", kZero)).value_or(0) != 0) continue;
    metadata.has_video_stream_ = true;
    const json& width_raw = member_or(stream, "width", kZero);
    const json& height_raw = member_or(stream, "height", kZero);
    const std::int64_t width = _to_int(width_raw).value_or(0);
    const std::int64_t height = _to_int(height_raw).value_or(0);
    if (width <= 0 || height <= 0) {
      logger.warning("Invalid width and/or height values: %s, %s", plain_form(width_raw), plain_form(height_raw));
      continue;
    }
    // Two sizes of up to 63 bits each: their product needs up to 126.
    const UInt128 area = static_cast<UInt128>(width) * static_cast<UInt128>(height);
    if (!chosen_area || area > *chosen_area) {
      metadata.set_highest_resolution_stream_index(member_or(stream, "index", kZero));
      metadata.set_width(width);
      metadata.set_height(height);
      metadata.set_video_stream_timing(stream);
      chosen_area = area;
    }
  }

  const json& format = member_or(data, "format", kEmptyObject);
  if (!format.is_object()) throw JsonShapeError("\"format\" of the ffprobe output is not an object");
  const json& format_name = member_or(format, "format_name", kEmptyText);
  metadata.set_format_name(format_name);
  // A DASH manifest of a live stream has no duration.
  const json default_duration = format_name == "dash" ? "N/A" : "";
  metadata.set_duration_seconds(member_or(format, "duration", default_duration));
  return metadata;
}

std::string _format_ffprobe_output_log(std::string_view output, const SecretMask& mask) {
  if (output.empty()) return "";
  check_utf8(output);
  return truncate_for_log(mask_secrets_in(output, mask), output.size());
}

VideoMetadata get_video_metadata(const std::string& video_input, brevanta::logging::LoggerLike& logger,
                                 const std::string& api_key, std::string_view ffmpeg_protocol_whitelist,
                                 const VideoProbeSettings& settings) {
  // A line break in the key would add header lines of the caller's choosing.
  if (api_key.find_first_of("\r\n") != std::string::npos) {
    throw runtime::InvalidArgumentError("api_key must not contain CR or LF characters");
  }
  std::vector<std::string> command{settings.ffprobe_path};
  if (!api_key.empty()) {
    command.push_back("-headers");
    command.push_back("Authorization: Key " + api_key);
  }
  for (std::string_view arg : {std::string_view("-protocol_whitelist"), ffmpeg_protocol_whitelist,
                               std::string_view("-i"), std::string_view(video_input)}) {
    command.emplace_back(arg);
  }
  for (const char* arg : {"-hide_banner", "-v", "warning", "-select_streams", "v", "-show_entries",
                          "stream=index,width,height,start_time,duration,avg_frame_rate,r_frame_rate,nb_frames:"
                          "stream_tags=DURATION:"
                          "stream_disposition=attached_pic:format=format_name,duration",
                          "-of", "json"}) {
    command.emplace_back(arg);
  }

  logger.debug("Starting subprocess: %s", runtime::shell_join(redact_args(command)));
  runtime::ChildProcess child = runtime::ChildProcess::spawn(command, runtime::SpawnOptions{.stdin_null = true});

  runtime::CapturedOutput result;
  bool timed_out = false;
  try {
    result = child.communicate(settings.timeout);
  } catch (const runtime::TimeoutError&) {
    timed_out = true;
    logger.error("Killing ffprobe process after %s sec timeout", seconds_text(settings.timeout));
    child.kill();
    try {
      result = child.communicate(settings.kill_drain_timeout);
    } catch (const runtime::TimeoutError&) {
      logger.warning("ffprobe output still open %s sec after the kill; using what was read",
                     seconds_text(settings.kill_drain_timeout));
      result = child.close_pipes_and_wait();
    }
  }

  logger.debug("ffprobe finished with return code %s", result.status.to_string());
  check_utf8(result.stdout_data);
  logger.debug("ffprobe stdout: %s", _format_ffprobe_output_log(result.stdout_data, settings.mask_known_secrets));
  check_utf8(result.stderr_data);
  if (!result.stderr_data.empty()) {
    // Error output names the input, and a signed URL carries its secret in it.
    // Masked whole before the cut, so that no secret is cut in two.
    const std::string known_masked = mask_secrets_in(result.stderr_data, settings.mask_known_secrets);
    logger.warning("ffprobe stderr: %s",
                   truncate_for_log(redact_urls_in_text(known_masked), result.stderr_data.size()));
  }

  const std::optional<int> returncode = result.status.returncode();
  if (!returncode) {
    // Reaped by another part of the process (a SIGCHLD reaper): the status is
    // lost, and only the output can tell whether the probe worked.
    if (timed_out) {
      throw runtime::RuntimeError(
          fmt::format("ffprobe timed out after {} sec and its exit status is unknown", seconds_text(settings.timeout)));
    }
    logger.warning("ffprobe exit status is unknown (reaped elsewhere); reading its output");
  } else if (*returncode != 0) {
    throw runtime::RuntimeError(fmt::format("ffprobe failed with non-zero exit code: {}", *returncode));
  }
  if (settings.read_messages) settings.read_messages(result.stderr_data);
  return VideoMetadata::from_ffprobe_output(result.stdout_data, logger);
}

}  // namespace brevanta_protocol
