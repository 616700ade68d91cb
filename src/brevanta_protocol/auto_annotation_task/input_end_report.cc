#include "brevanta_protocol/auto_annotation_task/input_end_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "brevanta_protocol/utils/video_metadata.h"
#include "runtime/settings.h"

namespace brevanta_protocol {
namespace {

// What ffmpeg 5.1 printed (at its log level "warning", the task's default)
// when the bytes of its input stopped, found by serving 10 s clips (MPEG-TS,
// MP4 with its index first and last, Matroska, FLV) over HTTP and HTTPS and
// breaking them off, and by truncating files:
//
// The errors it ends its input with, each printed as "<input>: <error>" (an
// HTTP or HTTPS body broken off half way, whatever announced its end; a
// connection reset; a read that timed out with "-rw_timeout"; once its
// reconnect options gave up):
constexpr std::array<std::string_view, 7> kReadErrors = {
    "Input/output error",      "Connection reset by peer", "Connection timed out", "Connection refused",
    "Network is unreachable", "No route to host",          "Broken pipe",
};
// "[http @ 0x...] Stream ends prematurely at N, should be M" (or "[https @
// ..."): the HTTP body ended at byte N of M. M is 2^64 - 1 when the body had
// no announced length and ended with the server's close, whole or not: then
// the input's "Input/output error" follows, for every such body.
constexpr std::string_view kStreamEnds = "Stream ends prematurely at ";
constexpr std::string_view kUnknownLength = ", should be 18446744073709551615";
// "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x...] stream 0, offset 0x...: partial file"
// (a sample beyond the bytes read: an MP4 truncated, or broken off, HTTP
// body in chunks included).
constexpr std::string_view kPartialFile = ": partial file";
// What the Matroska demuxer prints where the bytes end before the segment
// that it reads says it ends: "[matroska,webm @ 0x...] File ended
// prematurely" (a file or a pipe; " at pos. N (0x...)" follows where it
// met the end between two elements) and "[matroska,webm @ 0x...] Read
// error" (an HTTP body, whose end came as an I/O error; " at pos. N
// (0x...)" too). A whole segment prints neither.
constexpr std::string_view kFileEndedPrematurely = "] File ended prematurely";
constexpr std::string_view kMatroskaReadError = "] Read error";
constexpr std::string_view kMatroska = "[matroska,webm @ ";
// "[tls @ 0x...] IO error: End of file" (a TLS connection closed without
// close_notify), "[tls @ 0x...] IO error: Connection reset by peer", and
// after them "[tls @ 0x...] The specified session has been invalidated for
// some reason." ("[tls @ 0x...] Error in the pull function." comes with
// each, and says no more).
constexpr std::string_view kTls = "[tls @ ";
constexpr std::array<std::string_view, 2> kTlsReadErrors = {"] IO error: ",
                                                            "] The specified session has been invalidated"};
// What of these a TLS connection closed without close_notify prints, as the
// server's close ends a body without a length, whole or not.
constexpr std::array<std::string_view, 2> kTlsClosed = {"] IO error: End of file",
                                                        "] The specified session has been invalidated"};
//
// Damage to a packet, found by the demuxer: "[flv @ 0x...] Packet corrupt
// (stream = 0, dts = 30000)." (also "[mov,mp4,... @ 0x...]") and
// "<input>: corrupt input packet in stream 0". A file that ends in the
// middle of a packet prints only these at its end (an FLV truncated, as a
// file or served whole: FLV keeps no index, so ffmpeg reads on to the cut);
// a whole damaged input prints them on the way, and its frames then reach
// its end.
constexpr std::string_view kPacketCorrupt = "] Packet corrupt (";
constexpr std::string_view kCorruptInputPacket = ": corrupt input packet in stream ";
//
// Not a stop of the bytes: damaged content that the decoder found, printed
// for whole inputs as for broken ones ("<input>: corrupt decoded frame in
// stream 0", "Invalid NAL unit size", "missing picture in access unit",
// "error while decoding MB", "Error while decoding stream #0:0: Invalid data
// found when processing input"); "[http @ 0x...] Will reconnect at N in 0
// second(s), error=...": a reconnect that may then read the rest.
//
// Nothing at all: a plain HTTP body sent in chunks that breaks off (ffmpeg
// cannot tell it from its end), a truncated MPEG-TS, a whole file whose
// container runs longer than its video (an audio track 10 s longer).
//
// ffprobe (at its log level "warning", as the probe runs it) prints the same
// reports when its own read of the input breaks off (an HTTP body of known
// length cut, a TLS connection reset or closed without close_notify, the end
// of a close-delimited body). Over plain HTTP a reset prints nothing.
//
// A body in chunks with "Connection: close" (a "206 Partial Content" with
// "Content-Range: bytes 0-(N-1)/N" among them) broken off over HTTPS prints
// the TLS lines alone, in ffprobe as in ffmpeg: never the close-delimited
// end, which follows them for every whole body without a length. ffmpeg
// then printed "<input>: Input/output error" as it opened the input again
// (an MPEG-TS) or as the demuxer met the cut (a fragmented MP4's "partial
// file"). Over plain HTTP the same break prints nothing.

bool contains_any(std::string_view line, const auto& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return line.find(p) != std::string_view::npos; });
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Whether `line` is a demuxer's report that the bytes ended before its
// container did ("[...] File ended prematurely", Matroska's "[...] Read
// error", or either with " at pos. N (0x...)").
bool is_segment_end(std::string_view line) {
  const auto ends_with_report = [&](std::string_view report) {
    const std::size_t at = line.find(report);
    if (at == std::string_view::npos) return false;
    const std::string_view rest = line.substr(at + report.size());
    return rest.empty() || rest.starts_with(" at pos. ");
  };
  return (line.starts_with('[') && ends_with_report(kFileEndedPrematurely)) ||
         (line.starts_with(kMatroska) && ends_with_report(kMatroskaReadError));
}

// Whether `line` is a "[<context> @ 0x...] ..." message that holds `text`.
bool context_message_with(std::string_view line, std::string_view text) {
  return line.starts_with('[') && line.find(text) != std::string_view::npos;
}

}  // namespace

InputEndReport::InputEndReport(std::string input, Reading reading)
    : input_(std::move(input)), reading_(reading) {}

bool InputEndReport::is_input_read_error(std::string_view line) const {
  if (!line.starts_with(input_)) return false;
  line.remove_prefix(input_.size());
  if (!line.starts_with(": ")) return false;
  line.remove_prefix(2);
  return std::find(kReadErrors.begin(), kReadErrors.end(), line) != kReadErrors.end();
}

InputEndReport::Kind InputEndReport::take(std::string_view line) {
  line = trimmed(line);
  const bool stream_ends = context_message_with(line, kStreamEnds);
  if (stream_ends && line.ends_with(kUnknownLength)) {
    close_delimited_end_ = true;
    return Kind::kBodyEnd;
  }
  if (is_input_read_error(line)) {
    // After the end of a close-delimited body, its I/O error is that end
    // (the frames tell, where the video's extent is known).
    const bool body_end = close_delimited_end_ && line.ends_with(kReadErrors[0]);
    if (!body_end) return Kind::kStop;
    return reading_ == Reading::kWithExtent ? Kind::kStopOrEnd : Kind::kNone;
  }
  if (reading_ == Reading::kReadErrors) return Kind::kNone;
  if ((line.starts_with('[') && line.ends_with(kPartialFile)) || is_segment_end(line)) return Kind::kStop;
  // A premature end of an HTTP stream or a TLS error may yet be followed by
  // a reconnect that reads the rest; with the extent the frames tell.
  if (reading_ == Reading::kAfterProbeBrokeOff) return Kind::kNone;
  if (stream_ends) return Kind::kStop;
  if (line.starts_with(kTls) && contains_any(line, kTlsReadErrors)) {
    // A whole body without a length, that the server closes without
    // close_notify, ends so too (here the reading is the extent's or the
    // probe's).
    return contains_any(line, kTlsClosed) ? Kind::kStopOrEnd : Kind::kStop;
  }
  if (reading_ == Reading::kWithExtent &&
      (context_message_with(line, kPacketCorrupt) ||
       (line.starts_with(input_) && line.substr(input_.size()).starts_with(kCorruptInputPacket)))) {
    return Kind::kDamage;
  }
  return Kind::kNone;
}

std::optional<std::string_view> probe_read_broke_off(const std::string& input, std::string_view messages) {
  InputEndReport report(input, InputEndReport::Reading::kProbe);
  // The TLS close read last, until the end of a close-delimited body shows
  // it was that end. Its "session has been invalidated" lines come after
  // that end, and start no close of their own.
  std::optional<std::string_view> tls_close;
  while (!messages.empty()) {
    const std::size_t end = std::min(messages.find_first_of("\r\n"), messages.size());
    const std::string_view line = messages.substr(0, end);
    switch (report.take(line)) {
      case InputEndReport::Kind::kStop:
        return line;
      case InputEndReport::Kind::kStopOrEnd:
        if (!tls_close && line.find(kTlsClosed[1]) == std::string_view::npos) tls_close = line;
        break;
      case InputEndReport::Kind::kBodyEnd:
        tls_close.reset();
        break;
      case InputEndReport::Kind::kNone:
      case InputEndReport::Kind::kDamage:
        break;
    }
    messages.remove_prefix(std::min(end + 1, messages.size()));
  }
  return tls_close;
}

std::optional<VideoExtent> video_extent(const VideoMetadata& metadata) {
  // A length the probe gave, when a duration holds it.
  const auto length_of = [](std::optional<double> seconds) -> std::optional<runtime::Duration> {
    if (!seconds || !(*seconds > 0)) return std::nullopt;
    const std::optional<runtime::Duration> length = runtime::seconds_to_duration(*seconds);
    if (!length || *length <= runtime::Duration::zero()) return std::nullopt;
    return length;
  };
  std::optional<runtime::Duration> length = length_of(metadata.video_stream_seconds());
  const bool from_tag = length && metadata.video_stream_length_from_tag();
  if (!length) length = length_of(metadata.duration_seconds());
  if (!length) return std::nullopt;
  VideoExtent extent{
      .length = *length, .frame_count = metadata.frame_count().value_or(0), .cuts_reported = from_tag};
  if (const std::optional<double> interval = metadata.frame_interval_seconds()) {
    extent.frame_interval = runtime::seconds_to_duration(*interval).value_or(runtime::Duration::zero());
  }
  return extent;
}

std::optional<std::string> frames_fall_short(const VideoExtent& video, const FramesRead& frames,
                                             runtime::Duration sample_interval, bool broke_off) {
  using std::chrono::duration_cast;
  // Every frame the container holds was read: the last one's own duration,
  // which no frame read carries, makes up the rest.
  if (!broke_off && (video.cuts_reported || (video.frame_count > 0 && frames.count == video.frame_count))) {
    return std::nullopt;
  }
  // The last frame shows until the next would come.
  const runtime::Duration last_shown = std::clamp(video.frame_interval, runtime::Duration::zero(), video.length);
  const runtime::Duration reached =
      frames.first ? frames.last - *frames.first + last_shown : runtime::Duration::zero();
  const runtime::Duration margin = std::max({duration_cast<runtime::Duration>(std::chrono::seconds(2)),
                                             2 * sample_interval, video.length / 20});
  if (video.length - reached <= margin) return std::nullopt;
  return "its frames reached " + video_position_text(reached) + " of " + video_position_text(video.length);
}

std::string video_position_text(runtime::Duration position) {
  const long long tenths =
      std::llround(std::chrono::duration<double>(std::max(position, runtime::Duration::zero())).count() * 10);
  const long long seconds = tenths / 10;
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}.{}", seconds / 3600, seconds / 60 % 60, seconds % 60, tenths % 10);
  }
  return fmt::format("{}:{:02}.{}", seconds / 60, seconds % 60, tenths % 10);
}

}  // namespace brevanta_protocol
