// ffmpeg's messages about its input, as it printed them when inputs ended,
// broke off, were damaged or were truncated, and how far the frames must
// reach. (The task's outcomes on real inputs are tested with the runner.)
#include "brevanta_protocol/auto_annotation_task/input_end_report.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brevanta_protocol/utils/video_metadata.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

using namespace std::chrono_literals;

const std::string kInput = "https://127.0.0.1:18104/c.ts";

// The messages of one run, in order, and what each is in each reading
// (`InputEndReport::Reading`, in its order: with the video's extent,
// ffprobe's own, after a probe that broke off, without a duration): 'S' a
// stop of the input's bytes that no whole input shows, 's' one that the end
// of a whole body without a length shows too, 'E' the end of a
// close-delimited body, 'D' damage to a packet, '-' nothing that counts.
struct FfmpegRun {
  const char* name;
  std::vector<std::string> lines;
  std::array<std::string, 4> kinds;
};

char kind_letter(InputEndReport::Kind kind) {
  switch (kind) {
    case InputEndReport::Kind::kStop:
      return 'S';
    case InputEndReport::Kind::kStopOrEnd:
      return 's';
    case InputEndReport::Kind::kBodyEnd:
      return 'E';
    case InputEndReport::Kind::kDamage:
      return 'D';
    case InputEndReport::Kind::kNone:
      break;
  }
  return '-';
}

TEST(InputEndReportTest, PicksTheMessagesThatSayTheInputsBytesStopped) {
  const FfmpegRun runs[] = {
      {"a whole HTTPS body without a length, closed without close_notify",
       {"[tls @ 0x55d1] Error in the pull function.", "[tls @ 0x55d1] IO error: End of file",
        "[https @ 0x55d2] Stream ends prematurely at 80088, should be 18446744073709551615",
        kInput + ": Input/output error", "    Last message repeated 10 times"},
       {"-sEs-", "-sE--", "--E--", "--E--"}},
      {"a whole HTTP body without a length",
       {"[http @ 0x55d2] Stream ends prematurely at 80088, should be 18446744073709551615",
        kInput + ": Input/output error", kInput + ": Input/output error"},
       {"Ess", "E--", "E--", "E--"}},
      {"an HTTPS body with a length cut half way",
       {"[https @ 0x55d2] Stream ends prematurely at 18311, should be 36622",
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d3] Packet corrupt (stream = 0, dts = 38912).",
        kInput + ": corrupt input packet in stream 0",
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d3] stream 0, offset 0x4974: partial file", kInput + ": Input/output error"},
       {"SDDSS", "S--SS", "---SS", "----S"}},
      {"a reset",
       {"[tls @ 0x55d1] IO error: Connection reset by peer", kInput + ": Connection reset by peer"},
       {"SS", "SS", "-S", "-S"}},
      {"an HTTPS body in chunks broken off",
       {"[tls @ 0x55d1] IO error: End of file",
        "[tls @ 0x55d1] The specified session has been invalidated for some reason.",
        kInput + ": Input/output error"},
       {"ssS", "ssS", "--S", "--S"}},
      // "206 Partial Content", "Content-Range: bytes 0-89863/89864", in
      // chunks with "Connection: close" (an MPEG-TS cut half way): ffmpeg
      // opened the input again after the first break.
      {"an HTTPS partial response in chunks broken off",
       {"[tls @ 0x55d1] Error in the pull function.", "[tls @ 0x55d1] IO error: End of file",
        "[tls @ 0x55d1] The specified session has been invalidated for some reason.",
        "[tls @ 0x55d6] Error in the pull function.", "[tls @ 0x55d6] IO error: End of file",
        "[h264 @ 0x55d7] error while decoding MB 6 13, bytestream -12", kInput + ": Input/output error",
        "    Last message repeated 9 times", kInput + ": corrupt decoded frame in stream 0"},
       {"-ss-s-S--", "-ss-s-S--", "------S--", "------S--"}},
      {"a truncated Matroska file, and a read that timed out",
       {"[matroska,webm @ 0x55d4] File ended prematurely", kInput + ": Connection timed out"},
       {"SS", "SS", "SS", "-S"}},
      // A Matroska whose segment's size is written, served without a length
      // and cut between its last cluster and its index: its demuxer
      // reports the cut, which the whole body never shows.
      {"a Matroska without a length cut between two elements",
       {"[tls @ 0x55d1] Error in the pull function.", "[tls @ 0x55d1] IO error: End of file",
        "[https @ 0x55d2] Stream ends prematurely at 38610, should be 18446744073709551615",
        "[matroska,webm @ 0x55d3] Read error at pos. 38610 (0x96d2)",
        "[tls @ 0x55d1] The specified session has been invalidated for some reason.",
        kInput + ": Input/output error"},
       {"-sESss", "-sESs-", "--ES--", "--E---"}},
      {"the Matroska demuxer's other reports of a cut",
       {"[matroska,webm @ 0x55d3] Read error", "[matroska,webm @ 0x55d3] File ended prematurely at pos. 8102 (0x1fa6)"},
       {"SS", "SS", "SS", "--"}},
      {"read errors that are not a Matroska segment's end",
       {"[mpegts @ 0x55d3] Read error", "[matroska,webm @ 0x55d3] Read error while seeking",
        "Read error at pos. 10 (0xa)", "[matroska,webm @ 0x55d3] Read errors at pos. 1"},
       {"----", "----", "----", "----"}},
      // A reconnect may read the rest: without the extent, only the read
      // error that ends a break it did not cover counts.
      {"an HTTP body of known length broken off, and a reconnect",
       {"[http @ 0x55d2] Stream ends prematurely at 14852, should be 29704",
        "[http @ 0x55d2] Will reconnect at 14852 in 0 second(s), error=End of file."},
       {"S-", "S-", "--", "--"}},
      // All that ffmpeg says of an FLV that ends in the middle of a packet.
      {"an FLV truncated half way",
       {"[flv @ 0x5649415d2a40] Packet corrupt (stream = 0, dts = 29200).",
        "[NULL @ 0x56494198a480] Invalid NAL unit size (80 > 23).",
        "[NULL @ 0x56494198a480] missing picture in access unit with size 27",
        kInput + ": corrupt input packet in stream 0", "[h264 @ 0x564941e0e2c0] Invalid NAL unit size (80 > 23).",
        "[h264 @ 0x564941e0e2c0] Error splitting the input into NAL units.",
        "Error while decoding stream #0:0: Invalid data found when processing input"},
       {"D--D---", "-------", "-------", "-------"}},
      {"damage the decoder found, a reconnect, another input, the error within a longer text",
       {kInput + ": corrupt decoded frame in stream 0", "[h264 @ 0x55d5] error while decoding MB 16 13, bytestream -16",
        "Error while decoding stream #0:0: Invalid data found when processing input",
        "[http @ 0x55d2] Will reconnect at 93718 in 0 second(s), error=Input/output error.",
        kInput + ".bak: Input/output error", "Error opening " + kInput + ": Input/output error",
        kInput + ": Input/output error while seeking", kInput + ".bak: corrupt input packet in stream 0",
        "Packet corrupt (stream = 0, dts = 1)"},
       {"---------", "---------", "---------", "---------"}},
  };
  for (const FfmpegRun& run : runs) {
    SCOPED_TRACE(run.name);
    const InputEndReport::Reading readings[] = {
        InputEndReport::Reading::kWithExtent, InputEndReport::Reading::kProbe,
        InputEndReport::Reading::kAfterProbeBrokeOff, InputEndReport::Reading::kReadErrors};
    for (std::size_t r = 0; r < std::size(readings); ++r) {
      InputEndReport report(kInput, readings[r]);
      std::string kinds;
      for (const std::string& line : run.lines) kinds += kind_letter(report.take(line));
      EXPECT_EQ(kinds, run.kinds[r]) << "reading " << r;
    }
  }
}

// ffprobe's messages, as it printed them (at "warning") for inputs read
// whole and for its own reads that broke off; the first report of a stop is
// what the probe's duration is not to be trusted for.
TEST(InputEndReportTest, AProbeWhoseReadBrokeOffIsTold) {
  const struct {
    const char* name;
    std::string messages;
    std::optional<std::string> report;
  } cases[] = {
      {"nothing said", "", std::nullopt},
      {"warnings about a whole input",
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d3] stream 1, timescale not set\n"
       "[flv @ 0x55d3] Packet corrupt (stream = 0, dts = 29200).\n" +
           kInput + ": corrupt input packet in stream 0\n",
       std::nullopt},
      {"a small MPEG-TS cut with its length, over HTTPS",
       "[tls @ 0x55de] Error in the pull function.\n[tls @ 0x55de] IO error: End of file\n"
       "[https @ 0x55df] Stream ends prematurely at 44932, should be 89864\n",
       "[https @ 0x55df] Stream ends prematurely at 44932, should be 89864"},
      {"the same over HTTP, lines ended with CR",
       "\r[http @ 0x55e6] Stream ends prematurely at 44932, should be 89864\r",
       "[http @ 0x55e6] Stream ends prematurely at 44932, should be 89864"},
      {"a reset over HTTPS",
       "[tls @ 0x55de] IO error: Connection reset by peer\n"
       "[tls @ 0x55de] The specified session has been invalidated for some reason.\n",
       "[tls @ 0x55de] IO error: Connection reset by peer"},
      // A whole body without a length ends so too: not a break the probe can
      // tell (what it found in a header, an FLV's duration, still holds).
      {"the end of a body delimited by the close, without close_notify",
       "[tls @ 0x55de] Error in the pull function.\n[tls @ 0x55de] IO error: End of file\n"
       "[https @ 0x55df] Stream ends prematurely at 80088, should be 18446744073709551615\n"
       "[tls @ 0x55de] The specified session has been invalidated for some reason.\n" +
           kInput + ": Input/output error\n",
       std::nullopt},
      {"the end of a body delimited by the close, then a reset",
       "[http @ 0x55d2] Stream ends prematurely at 80088, should be 18446744073709551615\n" + kInput +
           ": Input/output error\n" + kInput + ": Connection reset by peer",
       kInput + ": Connection reset by peer"},
      {"a read error without the end of a body before it", kInput + ": Input/output error",
       kInput + ": Input/output error"},
      // No end of a body follows: a body in chunks ("206 Partial Content"
      // with "Connection: close") broken off, read twice.
      {"a TLS close that no end of a body explains",
       "[tls @ 0x55de] Error in the pull function.\n[tls @ 0x55de] IO error: End of file\n"
       "[tls @ 0x55de] The specified session has been invalidated for some reason.\n"
       "[tls @ 0x55e0] Error in the pull function.\n[tls @ 0x55e0] IO error: End of file\n",
       "[tls @ 0x55de] IO error: End of file"},
      {"a TLS close that the end of a body explains, then one that none does",
       "[tls @ 0x55de] IO error: End of file\n"
       "[https @ 0x55df] Stream ends prematurely at 80088, should be 18446744073709551615\n"
       "[tls @ 0x55de] The specified session has been invalidated for some reason.\n"
       "[tls @ 0x55e0] IO error: End of file\n",
       "[tls @ 0x55e0] IO error: End of file"},
      {"a session invalidated alone", "[tls @ 0x55de] The specified session has been invalidated for some reason.\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> report = probe_read_broke_off(kInput, c.messages);
    EXPECT_EQ(report ? std::optional<std::string>(*report) : std::nullopt, c.report);
  }
}

// The video's extent: the chosen stream's own length where the probe gave
// it (its duration, or Matroska's DURATION tag, which ffmpeg writes as the
// time the stream ends), the container's otherwise; and its frame interval.
TEST(InputEndReportTest, TheVideosExtentIsItsStreamsOwn) {
  using std::chrono::microseconds;
  const struct {
    const char* name;
    std::string stream;  // the chosen stream's entries beside its size
    const char* format;  // the container's duration
    std::optional<VideoExtent> extent;
  } cases[] = {
      {"an MP4 whose audio runs 20 s longer",
       R"("start_time": "0.000000", "duration": "10.000000", "avg_frame_rate": "10/1", "r_frame_rate": "10/1")",
       R"("30.000000")", VideoExtent{10s, 100ms}},
      // 51 frames, the last one shown 10 s.
      {"an MP4 whose last frame is held, with its frame count",
       R"("duration": "15.000000", "avg_frame_rate": "17/5", "r_frame_rate": "10/1", "nb_frames": "51")",
       R"("15.000000")", VideoExtent{15s, microseconds(294118), 51}},
      {"frame counts that are none", R"("duration": "10", "nb_frames": "N/A")", R"("10")", VideoExtent{10s, 0s, 0}},
      {"a frame count of 0", R"("duration": "10", "nb_frames": "0")", R"("10")", VideoExtent{10s, 0s, 0}},
      {"a negative frame count", R"("duration": "10", "nb_frames": "-51")", R"("10")", VideoExtent{10s, 0s, 0}},
      {"a frame count with a fraction", R"("duration": "10", "nb_frames": "51.5")", R"("10")",
       VideoExtent{10s, 0s, 0}},
      {"a frame count beyond 64 bits", R"("duration": "10", "nb_frames": "99999999999999999999")", R"("10")",
       VideoExtent{10s, 0s, 0}},
      {"a Matroska whose audio runs 20 s longer",
       R"("start_time": "0.023000", "avg_frame_rate": "10/1", "tags": {"DURATION": "00:00:10.023000000"})",
       R"("30.023000")", VideoExtent{10s, 100ms, 0, true}},
      {"a Matroska whose time stamps start at 30 s",
       R"("start_time": "30.000000", "avg_frame_rate": "10/1", "tags": {"DURATION": "00:00:40.000000000"})",
       R"("40.000000")", VideoExtent{10s, 100ms, 0, true}},
      {"a tag shorter than the start: the stream's length",
       R"("start_time": "30.000000", "tags": {"DURATION": "00:00:10.000000000"})", R"("40.000000")",
       VideoExtent{10s, 0s, 0, true}},
      {"a frame every 5 s, hours in the tag", R"("avg_frame_rate": "1/5", "tags": {"DURATION": "01:00:30.5"})",
       R"("3630.500000")", VideoExtent{3630500ms, 5s, 0, true}},
      {"a stream's duration before its tag", R"("duration": "10", "tags": {"DURATION": "00:00:20"})", R"("20")",
       VideoExtent{10s, 0s, 0, false}},
      {"an FLV: the container's duration", R"("start_time": "0.200000", "avg_frame_rate": "10/1")",
       R"("60.200000")", VideoExtent{60200ms, 100ms}},
      {"an unknown average rate: the base rate", R"("avg_frame_rate": "0/0", "r_frame_rate": "30000/1001")",
       R"("10")", VideoExtent{10s, microseconds(33367)}},
      {"unreadable values: the container's duration, no interval",
       R"("duration": "N/A", "avg_frame_rate": "1/0", "r_frame_rate": "x", "tags": {"DURATION": "10:61:00.0"})",
       R"("12.5")", VideoExtent{12500ms, 0s}},
      {"a stream length that no duration holds: the container's", R"("duration": "1e300")", R"("10")",
       VideoExtent{10s, 0s}},
      {"a livestream", "", R"("N/A")", std::nullopt},
      {"no duration at all", R"("r_frame_rate": "25/1")", R"("0.000000")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::RecordingLogger logger;
    const std::string output = std::string(R"({"streams": [{"index": 0, "width": 64, "height": 48)") +
                               (c.stream.empty() ? "" : ", ") + c.stream + R"(}], "format": {"duration": )" +
                               c.format + "}}";
    const std::optional<VideoExtent> extent = video_extent(VideoMetadata::from_ffprobe_output(output, logger));
    ASSERT_EQ(extent.has_value(), c.extent.has_value());
    if (!extent) continue;
    EXPECT_EQ(extent->length, c.extent->length);
    EXPECT_EQ(extent->frame_interval, c.extent->frame_interval);
    EXPECT_EQ(extent->frame_count, c.extent->frame_count);
    EXPECT_EQ(extent->cuts_reported, c.extent->cuts_reported);
  }
}

TEST(InputEndReportTest, FramesFallShortBeyondTheLargestMargin) {
  const struct {
    const char* name;
    VideoExtent video;
    FramesRead frames;
    runtime::Duration sample_interval;
    std::optional<std::string> short_of;
    // ffmpeg reported a stop that no whole input shows.
    bool broke_off = false;
  } cases[] = {
      {"every frame of 10 s", {10s}, {0s, 9900ms}, 0s, std::nullopt},
      {"time stamps that start late", {10s}, {1600ms, 11500ms}, 0s, std::nullopt},
      {"2 s short of 10 s: within 2 s", {10s}, {0s, 8s}, 0s, std::nullopt},
      {"2.1 s short of 10 s", {10s}, {0s, 7900ms}, 0s, "its frames reached 0:07.9 of 0:10.0"},
      {"half of 10 s", {10s}, {0s, 4900ms}, 0s, "its frames reached 0:04.9 of 0:10.0"},
      {"half of 10 s at 10 frames a second", {10s, 100ms}, {0s, 4900ms}, 0s, "its frames reached 0:05.0 of 0:10.0"},
      {"no frame at all", {10s, 100ms}, {std::nullopt, 0s}, 0s, "its frames reached 0:00.0 of 0:10.0"},
      {"5 % of 100 s is 5 s", {100s}, {0s, 95s}, 0s, std::nullopt},
      {"5.1 s short of 100 s", {100s}, {0s, 94900ms}, 0s, "its frames reached 1:34.9 of 1:40.0"},
      {"a frame every 3 s: two intervals", {60s}, {0s, 54s}, 3s, std::nullopt},
      {"a frame every 3 s, 7 s short", {60s}, {0s, 53s}, 3s, "its frames reached 0:53.0 of 1:00.0"},
      {"an hour", {7200s}, {0s, 3600s}, 0s, "its frames reached 1:00:00.0 of 2:00:00.0"},
      // The last frame shows until the next would come.
      {"every frame of a frame every 5 s", {30s, 5s}, {0s, 25s}, 0s, std::nullopt},
      {"a frame every 5 s, counted without its own duration", {30s}, {0s, 25s}, 0s,
       "its frames reached 0:25.0 of 0:30.0"},
      {"a frame every 5 s, the last two missing", {30s, 5s}, {0s, 15s}, 0s, "its frames reached 0:20.0 of 0:30.0"},
      {"every frame of 10 s starting at 30 s", {10s, 100ms}, {30s, 39900ms}, 0s, std::nullopt},
      {"a frame interval beyond the video counts as the video", {10s, 1000s}, {0s, 0s}, 0s, std::nullopt},
      {"a frame interval beyond the video, no frame", {10s, 1000s}, {std::nullopt, 0s}, 0s,
       "its frames reached 0:00.0 of 0:10.0"},
      // Every frame that the container lists was read: the last one's own
      // duration (here 10 s of a 15 s stream) makes up the rest, unless
      // ffmpeg reported a break that a whole input never shows.
      {"a held last frame: all 51 frames read", {15s, 294ms, 51}, {0s, 5s, 51}, 0s, std::nullopt},
      {"the same, time stamps that start late", {15s, 294ms, 51}, {1400ms, 6400ms, 51}, 0s, std::nullopt},
      {"the same with a report of a break", {15s, 294ms, 51}, {0s, 5s, 51}, 0s,
       "its frames reached 0:05.3 of 0:15.0", true},
      {"a held last frame cut half way", {15s, 294ms, 51}, {0s, 2500ms, 26}, 0s, "its frames reached 0:02.8 of 0:15.0"},
      {"one frame fewer than the count", {15s, 294ms, 51}, {0s, 4900ms, 50}, 0s, "its frames reached 0:05.2 of 0:15.0"},
      // More than the count: the count was not the whole stream (an MP4
      // whose index holds the first fragment only).
      {"more frames than the count", {60s, 100ms, 250}, {0s, 29900ms, 300}, 0s, "its frames reached 0:30.0 of 1:00.0"},
      // A count below what the file holds, cut just after that many frames:
      // a cut of known length says so, and then the count does not count.
      {"as many as a count that is short, cut with a length", {60s, 100ms, 250}, {0s, 24900ms, 250}, 0s,
       "its frames reached 0:25.0 of 1:00.0", true},
      {"no frame read of a stream whose count is unknown", {10s, 100ms, 0}, {std::nullopt, 0s, 0}, 0s,
       "its frames reached 0:00.0 of 0:10.0"},
      // A Matroska's "DURATION" tag: its demuxer reports every cut.
      {"a held last frame in Matroska", {15s, 294ms, 0, true}, {0s, 5s, 51}, 0s, std::nullopt},
      {"a held last frame in Matroska with a report of a break", {15s, 294ms, 0, true}, {0s, 5s, 51}, 0s,
       "its frames reached 0:05.3 of 0:15.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_fall_short(c.video, c.frames, c.sample_interval, c.broke_off), c.short_of) << c.name;
  }
}

}  // namespace
}  // namespace brevanta_protocol
