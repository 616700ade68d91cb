// Whether a video task's input ended early, from what ffmpeg said about its
// input and how far the frames it wrote reached.
//
// ffmpeg (5.1) takes every break of its input for the input's end and exits
// 0. What it prints does not tell the two apart: it ends every HTTP body
// delimited by the server's close with "Stream ends prematurely at N, should
// be 18446744073709551615" and "<input>: Input/output error", whole or not;
// it prints a read error for a break that its own next seek then read past;
// it prints nothing for a plain HTTP body sent in chunks that breaks off; and
// for a file that ends in the middle of a packet (an FLV truncated) it prints
// only the damage it found there. The probe's extent of the video can: a
// task's input ended early when ffmpeg reported that the input's bytes
// stopped (with an extent, also damage to a packet) AND the frames stop
// short of the extent (`frames_fall_short`; every frame that the container
// lists reaches it, and so does a Matroska whose demuxer reports every cut,
// unless ffmpeg reported a break that no whole input shows). The extent is
// the chosen video stream's own (a container may run longer than its
// video), the container's where the probe gave none (`video_extent`).
// Without one only ffmpeg's report is left: a read or connection error of
// the input ends it early, unless it is the end of a body that the server's
// close delimits; and after a probe whose own read broke off
// (`probe_read_broke_off`: its duration may be that of what it read), a file
// that ended prematurely too.
//
// `InputEndReport` reads ffmpeg's messages one by one (on the thread that
// reads its standard error; one thread at a time) and picks those that count.
// The messages that count, and those that do not, are listed in
// input_end_report.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace brevanta_protocol {

class VideoMetadata;

class InputEndReport {
 public:
  // Which of ffmpeg's messages count, by what the task knows of its input.
  enum class Reading {
    // The probe found the video's extent: every report that the input's
    // bytes stopped, and damage to a packet (the frames then decide).
    kWithExtent,
    // ffprobe's own messages: every report that the bytes stopped but what
    // a whole body without a length ends with too (a TLS connection closed
    // without close_notify, the I/O error after a close-delimited end).
    kProbe,
    // The probe's own read of the input broke off, so its duration is not
    // to be trusted: what a break that ffmpeg's reconnect did not cover
    // ends with, a read or connection error of the input that no end of a
    // close-delimited body explains, or a file that ended prematurely.
    kAfterProbeBrokeOff,
    // No duration (a livestream, an input of unknown length): a read or
    // connection error of the input that no end of a close-delimited body
    // before it explains.
    kReadErrors,
  };

  // `input`: the input as ffmpeg was given it (its "-i"), in the form its
  // messages name it. `reading`: which messages count (see `take`).
  InputEndReport(std::string input, Reading reading);

  // What a message is to the rule.
  enum class Kind {
    kNone,
    // A report that the input's bytes stopped before their end: what no
    // whole input prints.
    kStop,
    // A report that the input's bytes stopped that the end of a whole body
    // without a length prints too (a TLS connection closed without
    // close_notify; the I/O error after a close-delimited end): with the
    // extent, and in the probe's messages, where no end of a body explains
    // it.
    kStopOrEnd,
    // The end of an HTTP body delimited by the server's close ("Stream ends
    // prematurely at N, should be 18446744073709551615"), whole or not.
    kBodyEnd,
    // Damage the demuxer found in a packet ("[flv @ 0x...] Packet corrupt
    // (stream = 0, dts = 30000).", "<input>: corrupt input packet in stream
    // 0"): what a file that ends in the middle of a packet prints at the end
    // of what was read, and a whole damaged one prints on the way. Counts
    // only with a duration, and only when the frames fall short of it.
    kDamage,
  };

  // Takes one message of ffmpeg, whole and as printed (before any masking),
  // in order, and tells what it is by the reading: a report that the
  // input's bytes stopped (a read or connection error of the input, a
  // premature end of the HTTP stream of known length or of the file, a TLS
  // read error), with or without what a whole body's end prints too; the
  // end of a close-delimited body; damage to a packet; or nothing that
  // counts.
  Kind take(std::string_view line);

 private:
  // Whether `line` is "<input>: <error>" with a read or connection error.
  bool is_input_read_error(std::string_view line) const;

  const std::string input_;
  const Reading reading_;
  // An HTTP body delimited by the server's close ended: an I/O error of the
  // input from here on is that end.
  bool close_delimited_end_ = false;
};

// The first of the probe's messages (`messages`: ffprobe's standard error,
// whole and as printed) that reports a break of the input's bytes
// (`InputEndReport::Reading::kProbe`); nullopt when none does. A TLS
// connection closed without close_notify is a break unless the end of a
// close-delimited body follows it: ffmpeg prints that end after the TLS
// lines of every whole body without a length, and never for a body in
// chunks broken off (which, with "Connection: close", prints the TLS lines
// alone). The duration of a probe whose read broke off may be that of what
// it read, not the input's. `input`: as in `InputEndReport`.
std::optional<std::string_view> probe_read_broke_off(const std::string& input, std::string_view messages);

// How long a video runs, how long each of its frames lasts, and how many
// frames its container says it holds.
struct VideoExtent {
  runtime::Duration length{0};
  // Zero when unknown.
  runtime::Duration frame_interval{0};
  // The stream's frame count (`VideoMetadata::frame_count`); zero when
  // unknown.
  std::int64_t frame_count = 0;
  // The length is a Matroska "DURATION" tag: ffmpeg's muxer writes it once
  // the file is whole, with the segment's size (where it cannot go back to
  // write them, it writes neither), and against that size the demuxer
  // reports every cut ("Read error", "File ended prematurely"), also one
  // between two clusters.
  bool cuts_reported = false;
};

// The video's extent as the probe found it: the chosen stream's own length
// (`VideoMetadata::video_stream_seconds`), the container's duration where it
// gave none; with the stream's frame interval and frame count, and whether
// the length is a "DURATION" tag. Nullopt when neither is a positive length
// that a duration holds (a livestream, an input of unknown length).
std::optional<VideoExtent> video_extent(const VideoMetadata& metadata);

// The frames a task read: the time of the first (absent: none was read) and
// of the last, and how many.
struct FramesRead {
  std::optional<runtime::Duration> first;
  runtime::Duration last{0};
  std::int64_t count = 0;
};

// Whether `frames` fall short of `video`'s length by more than the largest
// of 2 s, two sampling intervals (`sample_interval`, zero for every frame)
// and 5 % of the length, the last counted with its own duration (the
// video's frame interval, at most its length). Returns how far they reached
// when they do ("its frames reached 0:05.0 of 0:10.0"), nullopt when they
// reach it.
//
// Where `broke_off` is false they also reach it when they are exactly as
// many as the stream's frame count, and whenever the demuxer reports every
// cut (`VideoExtent::cuts_reported`): they are then every frame that the
// container holds, the last of which may be shown far longer than the
// others (a slideshow's, a screen recording's last still). `broke_off`:
// ffmpeg reported a stop of the input's bytes that no whole input shows
// (`InputEndReport::Kind::kStop`). A count is a claim of the container's
// header: it counts only where it matches the frames read exactly, and not
// against a report that the bytes stopped before their end, so a count
// below what the file holds cannot make such a cut complete.
// REQUIRES: video.length > 0.
std::optional<std::string> frames_fall_short(const VideoExtent& video, const FramesRead& frames,
                                             runtime::Duration sample_interval, bool broke_off);

// A position in a video as "M:SS.d" ("H:MM:SS.d" from an hour on), to the
// nearest tenth of a second.
std::string video_position_text(runtime::Duration position);

}  // namespace brevanta_protocol
