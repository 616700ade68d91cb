#include "brevanta_protocol/auto_annotation_task/input_read_failure.h"

#include <algorithm>
#include <array>

namespace brevanta_protocol {
namespace {

// The errors ffmpeg (5.1, at its log level "warning", the task's default)
// ends an input with when reading it failed, each printed as
// "<input>: <error>". Found by breaking inputs off (MPEG-TS, MP4 with its
// index first, Matroska, FLV; a 20 s clip cut at half its length):
constexpr std::array<std::string_view, 3> kReadFailures = {
    // An HTTP or HTTPS server that closed the connection half way through a
    // body of announced length, without reconnect options, or with them
    // ("-reconnect 1 -reconnect_streamed 1 -reconnect_on_network_error 1")
    // once the reconnects found the same break or no server; also a
    // connection reset with reconnect options, once they are spent.
    "Input/output error",
    // A connection reset (the server's RST) half way, over HTTP or HTTPS,
    // without reconnect options.
    "Connection reset by peer",
    // A server that stopped sending half way, with the input option
    // "-rw_timeout" (without it ffmpeg waits on).
    "Connection timed out",
};

// Not read failures, though they come with some of the cases above:
//   "<input>: corrupt input packet in stream 0", "<input>: corrupt decoded
//     frame in stream 0": damaged packets and frames (a clip with a few runs
//     of bytes overwritten, in any of the four containers, from a file or
//     over HTTP), and the last packet of a truncated file;
//   "[http @ 0x...] Stream ends prematurely at N, should be M" and "[http @
//     0x...] Will reconnect at N in 0 second(s), error=Input/output error.":
//     also printed when a reconnect then reads the rest of the input;
//   "[mov,mp4,... @ 0x...] stream 0, offset 0x...: partial file",
//     "[matroska,webm @ 0x...] File ended prematurely": also a truncated
//     file, which ffmpeg reads to its end (a local file is the input as it
//     is); "[matroska,webm @ 0x...] Read error", "[tls @ 0x...] IO error:
//     End of file": always followed by the input's own error above;
//   decoder and demuxer messages of damage ("Packet corrupt", "Invalid NAL
//     unit size", "missing picture in access unit", "Packet mismatch",
//     "error while decoding MB", "Error while decoding stream #0:0: Invalid
//     data found when processing input").
// An HTTP body sent in chunks that breaks off, or one whose length was not
// announced, ends with no message at all: ffmpeg cannot tell it from the end.

}  // namespace

bool reports_input_read_failure(std::string_view line, std::string_view input) {
  if (!line.starts_with(input)) return false;
  line.remove_prefix(input.size());
  if (!line.starts_with(": ")) return false;
  line.remove_prefix(2);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::find(kReadFailures.begin(), kReadFailures.end(), line) != kReadFailures.end();
}

}  // namespace brevanta_protocol
