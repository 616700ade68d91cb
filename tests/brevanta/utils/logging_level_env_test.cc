// The process logger takes its first level from LOG_LEVEL; this file has its
// own executable so that the logger is first used here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "brevanta/utils/logging.h"

namespace brevanta::logging {
namespace {

TEST(LoggingLevelEnvTest, FirstLevelComesFromLogLevel) {
  ASSERT_EQ(setenv("LOG_LEVEL", "DEBUG", 1), 0);
  EXPECT_EQ(level(), Level::debug);
  EXPECT_TRUE(logger().is_enabled_for(Level::debug));
  // Read once: a later change of the variable does not move the level.
  ASSERT_EQ(setenv("LOG_LEVEL", "ERROR", 1), 0);
  EXPECT_EQ(level(), Level::debug);
}

}  // namespace
}  // namespace brevanta::logging
