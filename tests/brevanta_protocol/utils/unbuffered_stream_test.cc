// The pass-through request-stream wrapper.
#include "brevanta_protocol/utils/unbuffered_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "brevanta_protocol/stream_call.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::testing::LogCapture;

// Yields 1 and 2, then rethrows the given error if one is set, or simply ends otherwise.
runtime::Generator<int> two_then(std::exception_ptr error) {
  co_yield 1;
  co_yield 2;
  if (error) std::rethrow_exception(error);
}

TEST(UnbufferedStreamTest, PassesElementsAndTheEndThrough) {
  LogCapture capture;
  UnbufferedStream<int> stream(two_then(nullptr));
  std::vector<int> seen;
  for (int v : stream) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // Past the end, next gives an empty result instead of throwing, and the stops that follow log
  // nothing.
  EXPECT_FALSE(stream.next());
  stream.stop();
  stream.stop();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(UnbufferedStreamTest, RethrowsTheSameErrorAndLogsItOnlyAtDebugLevelSetting) {
  struct Case {
    const char* log_level;  // nullptr: unset
    bool logged;
  };
  // Only the exact upper-case value DEBUG logs the error; lower-case debug does not.
  for (const Case& c : {Case{nullptr, false}, Case{"INFO", false}, Case{"debug", false}, Case{"DEBUG", true}}) {
    SCOPED_TRACE(c.log_level ? c.log_level : "unset");
    if (c.log_level) {
      setenv("LOG_LEVEL", c.log_level, 1);
    } else {
      unsetenv("LOG_LEVEL");
    }
    LogCapture capture;
    const auto error = std::make_exception_ptr(GrpcCallError(grpc::Status(grpc::StatusCode::CANCELLED, "gone")));
    UnbufferedStream<int> stream(two_then(error));
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    try {
      stream.next();
      FAIL() << "no error";
    } catch (const GrpcCallError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_EQ(capture.count("CANCELLED"), c.logged ? 1u : 0u);
  }
  // Clears the variable so that later tests run with it unset.
  unsetenv("LOG_LEVEL");
}

}  // namespace
}  // namespace brevanta_protocol
