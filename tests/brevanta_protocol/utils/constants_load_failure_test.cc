// A failed load makes the library refuse every later use with the same error.
// The load happens once per process, so this file has its own executable and
// sets the variable before the first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "brevanta_protocol/utils/constants.h"

namespace brevanta_protocol {
namespace {

std::string failure(void (*use)()) {
  try {
    use();
  } catch (const runtime::AssertionError& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "loaded";
}

TEST(ConstantsLoadFailureTest, EveryUseReportsTheSameCheckFailure) {
  ASSERT_EQ(setenv(kTimeBetweenStreamRequestsEnv, "1837", 1), 0);
  const std::string expected = "AssertionError: Buffer waiting too long [3]";
  EXPECT_EQ(failure([] { (void)timing_constants(); }), expected);
  // Fixing the variable afterwards does not load the library again.
  ASSERT_EQ(setenv(kTimeBetweenStreamRequestsEnv, "60", 1), 0);
  EXPECT_EQ(failure([] { (void)timing_constants(); }), expected);
  EXPECT_EQ(failure([] { ensure_library_loaded(); }), expected);
}

}  // namespace
}  // namespace brevanta_protocol
