// ffmpeg's messages about its input, as it printed them when inputs broke
// off, were damaged or were truncated: only a failed read of the input
// itself counts. (The task's outcomes on real inputs are tested with the
// task.)
#include "brevanta_protocol/auto_annotation_task/input_read_failure.h"

#include <gtest/gtest.h>

namespace brevanta_protocol {
namespace {

TEST(InputReadFailureTest, OnlyAFailedReadOfTheInputCounts) {
  const std::string input = "http://127.0.0.1:18104/c.ts";
  const struct {
    std::string line;
    bool failed_read;
  } cases[] = {
      {input + ": Input/output error", true},
      {input + ": Connection reset by peer", true},
      {input + ": Connection timed out", true},
      // Damage, and a break that a reconnect mended or that the input's own
      // line reports.
      {input + ": corrupt input packet in stream 0", false},
      {input + ": corrupt decoded frame in stream 0", false},
      {"[http @ 0x561bcc92e200] Stream ends prematurely at 93718, should be 187436", false},
      {"[http @ 0x561bcc92e200] Will reconnect at 93718 in 0 second(s), error=Input/output error.", false},
      {"[tls @ 0x55d1] IO error: Connection reset by peer", false},
      // Another input, and the error within a longer text.
      {input + ".bak: Input/output error", false},
      {"Error opening " + input + ": Input/output error", false},
      {input + ": Input/output error while seeking", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_input_read_failure(c.line, input), c.failed_read) << c.line;
  }
}

}  // namespace
}  // namespace brevanta_protocol
