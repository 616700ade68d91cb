// A malformed task setting makes the library refuse every later use with the
// same error. The load happens once per process, so this file has its own
// executable and sets the variable before the first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "brevanta_protocol/auto_annotation_task/settings.h"
#include "brevanta_protocol/utils/constants.h"

namespace brevanta_protocol {
namespace {

std::string failure(void (*use)()) {
  try {
    use();
  } catch (const runtime::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "loaded";
}

TEST(TaskSettingsLoadFailureTest, EveryUseReportsTheSameError) {
  ASSERT_EQ(setenv(kFrameDelaySkipEnv, "2.5", 1), 0);
  const std::string expected =
      "ValueError: BREVANTA_TASK_FRAME_DELAY_SKIP_SECONDS: invalid literal for int() with base 10: '2.5'";
  EXPECT_EQ(failure([] { ensure_library_loaded(); }), expected);
  // Fixing the variable afterwards does not load the settings again.
  ASSERT_EQ(setenv(kFrameDelaySkipEnv, "30", 1), 0);
  EXPECT_EQ(failure([] { (void)task_settings(); }), expected);
  EXPECT_EQ(failure([] { ensure_library_loaded(); }), expected);
}

TEST(TaskSettingsLoadFailureTest, ALoadedProcessKeepsItsSettings) {
  // The timing budgets load independently of the task settings.
  EXPECT_EQ(timing_constants().TIME_BETWEEN_STREAM_REQUESTS, 60);
}

}  // namespace
}  // namespace brevanta_protocol
