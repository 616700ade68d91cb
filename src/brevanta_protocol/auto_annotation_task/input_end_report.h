// Whether a video task's input ended early, from what ffmpeg said about its
// input and how far the frames it wrote reached.
//
// ffmpeg (5.1) takes every break of its input for the input's end and exits
// 0. What it prints does not tell the two apart: it ends every HTTP body
// delimited by the server's close with "Stream ends prematurely at N, should
// be 18446744073709551615" and "<input>: Input/output error", whole or not;
// it prints a read error for a break that its own next seek then read past;
// and it prints nothing for a plain HTTP body sent in chunks that breaks off.
// The probe's duration can: a task's input ended early when ffmpeg reported
// that the input's bytes stopped AND the frames stop short of the duration
// (`frames_fall_short`). Without a probed duration (a livestream, an input
// of unknown length) only ffmpeg's report is left: a read or connection
// error of the input ends it early, unless it is the end of a body that the
// server's close delimits.
//
// `InputEndReport` reads ffmpeg's messages one by one (on the thread that
// reads its standard error; one thread at a time) and picks those that count.
// The messages that count, and those that do not, are listed in
// input_end_report.cc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace brevanta_protocol {

class InputEndReport {
 public:
  // `input`: the input as ffmpeg was given it (its "-i"), in the form its
  // messages name it. `has_duration`: whether the probe found the input's
  // duration, which picks the messages that count (see `take`).
  InputEndReport(std::string input, bool has_duration);

  // Takes one message of ffmpeg, whole and as printed (before any masking),
  // in order. Returns whether it counts: with a duration, any report that the
  // input's bytes stopped (a read or connection error of the input, a
  // premature end of the HTTP stream of known length or of the file, a TLS
  // read error); without one, a read or connection error of the input that
  // no end of a close-delimited body before it explains.
  bool take(std::string_view line);

 private:
  // Whether `line` is "<input>: <error>" with a read or connection error.
  bool is_input_read_error(std::string_view line) const;

  const std::string input_;
  const bool has_duration_;
  // An HTTP body delimited by the server's close ended: an I/O error of the
  // input from here on is that end.
  bool close_delimited_end_ = false;
};

// Whether frames from `first` to `last` (absent: no frame was read) fall
// short of `duration` by more than the largest of 2 s, two sampling
// intervals (`sample_interval`, zero for every frame) and 5 % of the
// duration. Returns how far they reached when they do ("its frames reached
// 0:04.9 of 0:10.0"), nullopt when they reach it. REQUIRES: duration > 0.
std::optional<std::string> frames_fall_short(runtime::Duration duration, std::optional<runtime::Duration> first,
                                             runtime::Duration last, runtime::Duration sample_interval);

// A position in a video as "M:SS.d" ("H:MM:SS.d" from an hour on), to the
// nearest tenth of a second.
std::string video_position_text(runtime::Duration position);

}  // namespace brevanta_protocol
