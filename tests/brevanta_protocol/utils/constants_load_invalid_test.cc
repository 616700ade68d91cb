// An unconvertible BREVANTA_TIME_BETWEEN_STREAM_REQUESTS makes the library
// refuse every use with the conversion's invalid-argument error. Own
// executable: the load happens once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "brevanta_protocol/utils/constants.h"

namespace brevanta_protocol {
namespace {

TEST(ConstantsLoadInvalidTest, EveryUseReportsTheConversionError) {
  ASSERT_EQ(setenv(kTimeBetweenStreamRequestsEnv, "60.5", 1), 0);
  for (int use = 0; use < 2; ++use) {
    try {
      ensure_library_loaded();
      ADD_FAILURE() << "loaded";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_STREQ(e.kind(), "ValueError");
      EXPECT_STREQ(e.what(), "BREVANTA_TIME_BETWEEN_STREAM_REQUESTS: invalid literal for int() with base 10: '60.5'");
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
