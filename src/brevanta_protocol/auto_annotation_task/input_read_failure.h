// Which of ffmpeg's messages say that its input broke off.
//
// When a read of its input fails (rather than reaching the input's end),
// ffmpeg prints "<input>: <error>", naming the input as it was given, takes
// the failure for the end of the input and exits 0: only that message tells
// the task that the frames are not the whole video. Everything else ffmpeg
// says about a run that read its input to the end (damaged packets, frames
// that do not decode, demuxer warnings, a reconnect that then read the rest)
// ends no task. The errors that count, and why others do not, are listed in
// input_read_failure.cc.
#pragma once

#include <string_view>

namespace brevanta_protocol {

// Whether `line`, one message of ffmpeg (as the task logs it), reports that
// reading the input named `input` (in the same form) failed. Pure.
bool reports_input_read_failure(std::string_view line, std::string_view input);

}  // namespace brevanta_protocol
