// ffmpeg's messages about its input, as it printed them when inputs ended,
// broke off, were damaged or were truncated, and how far the frames must
// reach. (The task's outcomes on real inputs are tested with the runner.)
#include "brevanta_protocol/auto_annotation_task/input_end_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brevanta_protocol {
namespace {

using namespace std::chrono_literals;

const std::string kInput = "https://127.0.0.1:18104/c.ts";

// The messages of one run, in order, and which of them count.
struct FfmpegRun {
  const char* name;
  std::vector<std::string> lines;
  std::vector<bool> counts_with_duration;
  std::vector<bool> counts_without_duration;
};

TEST(InputEndReportTest, PicksTheMessagesThatSayTheInputsBytesStopped) {
  const FfmpegRun runs[] = {
      {"a whole HTTPS body without a length, closed without close_notify",
       {"[tls @ 0x55d1] Error in the pull function.", "[tls @ 0x55d1] IO error: End of file",
        "[https @ 0x55d2] Stream ends prematurely at 80088, should be 18446744073709551615",
        kInput + ": Input/output error", "    Last message repeated 10 times"},
       {false, true, false, true, false},
       {false, false, false, false, false}},
      {"a whole HTTP body without a length",
       {"[http @ 0x55d2] Stream ends prematurely at 80088, should be 18446744073709551615",
        kInput + ": Input/output error", kInput + ": Input/output error"},
       {false, true, true},
       {false, false, false}},
      {"an HTTPS body with a length cut half way",
       {"[https @ 0x55d2] Stream ends prematurely at 18311, should be 36622",
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d3] Packet corrupt (stream = 0, dts = 38912).",
        kInput + ": corrupt input packet in stream 0",
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d3] stream 0, offset 0x4974: partial file", kInput + ": Input/output error"},
       {true, false, false, true, true},
       {false, false, false, false, true}},
      {"a reset",
       {"[tls @ 0x55d1] IO error: Connection reset by peer", kInput + ": Connection reset by peer"},
       {true, true},
       {false, true}},
      {"an HTTPS body in chunks broken off",
       {"[tls @ 0x55d1] IO error: End of file",
        "[tls @ 0x55d1] The specified session has been invalidated for some reason.",
        kInput + ": Input/output error"},
       {true, true, true},
       {false, false, true}},
      {"a truncated Matroska file, and a read that timed out",
       {"[matroska,webm @ 0x55d4] File ended prematurely", kInput + ": Connection timed out"},
       {true, true},
       {false, true}},
      {"damage, a reconnect, another input, the error within a longer text",
       {kInput + ": corrupt decoded frame in stream 0", "[h264 @ 0x55d5] error while decoding MB 16 13, bytestream -16",
        "Error while decoding stream #0:0: Invalid data found when processing input",
        "[http @ 0x55d2] Will reconnect at 93718 in 0 second(s), error=Input/output error.",
        kInput + ".bak: Input/output error", "Error opening " + kInput + ": Input/output error",
        kInput + ": Input/output error while seeking"},
       {false, false, false, false, false, false, false},
       {false, false, false, false, false, false, false}},
  };
  for (const FfmpegRun& run : runs) {
    SCOPED_TRACE(run.name);
    InputEndReport with_duration(kInput, /*has_duration=*/true);
    InputEndReport without_duration(kInput, /*has_duration=*/false);
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
      EXPECT_EQ(with_duration.take(run.lines[i]), run.counts_with_duration[i]) << run.lines[i];
      EXPECT_EQ(without_duration.take(run.lines[i]), run.counts_without_duration[i]) << run.lines[i];
    }
  }
}

TEST(InputEndReportTest, FramesFallShortBeyondTheLargestMargin) {
  const struct {
    const char* name;
    runtime::Duration duration;
    std::optional<runtime::Duration> first;
    runtime::Duration last;
    runtime::Duration sample_interval;
    std::optional<std::string> short_of;
  } cases[] = {
      {"every frame of 10 s", 10s, 0s, 9900ms, 0s, std::nullopt},
      {"time stamps that start late", 10s, 1600ms, 11500ms, 0s, std::nullopt},
      {"2 s short of 10 s: within 2 s", 10s, 0s, 8s, 0s, std::nullopt},
      {"2.1 s short of 10 s", 10s, 0s, 7900ms, 0s, "its frames reached 0:07.9 of 0:10.0"},
      {"half of 10 s", 10s, 0s, 4900ms, 0s, "its frames reached 0:04.9 of 0:10.0"},
      {"no frame at all", 10s, std::nullopt, 0s, 0s, "its frames reached 0:00.0 of 0:10.0"},
      {"5 % of 100 s is 5 s", 100s, 0s, 95s, 0s, std::nullopt},
      {"5.1 s short of 100 s", 100s, 0s, 94900ms, 0s, "its frames reached 1:34.9 of 1:40.0"},
      {"a frame every 3 s: two intervals", 60s, 0s, 54s, 3s, std::nullopt},
      {"a frame every 3 s, 7 s short", 60s, 0s, 53s, 3s, "its frames reached 0:53.0 of 1:00.0"},
      {"an hour", 7200s, 0s, 3600s, 0s, "its frames reached 1:00:00.0 of 2:00:00.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_fall_short(c.duration, c.first, c.last, c.sample_interval), c.short_of) << c.name;
  }
}

}  // namespace
}  // namespace brevanta_protocol
