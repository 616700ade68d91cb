// A failed load makes the library refuse every later use with the same error.
// The load happens once per process, so this file has its own executable and
// sets the variable before the first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stop_token>
#include <string>

#include "brevanta_protocol/auto_annotation_task.h"
#include "brevanta_protocol/multi_acquire_semaphore.h"
#include "brevanta_protocol/output_truncation.h"
#include "brevanta_protocol/utils/constants.h"
#include "brevanta_protocol/utils/health.h"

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

  // Every public entry point that depends on the constants refuses alike.
  const struct {
    const char* name;
    void (*use)();
  } entry_points[] = {
      {"serve_health",
       [] {
         std::stop_source stopped;
         stopped.request_stop();  // would return at once if it served
         serve_health("127.0.0.1", 0, stopped.get_token());
       }},
      {"start_health_server_thread", [] { start_health_server_thread(0, "127.0.0.1"); }},
      {"MultiAcquireSemaphore", [] { MultiAcquireSemaphore semaphore(1); }},
      {"truncate_runner_item_output",
       [] {
         brevanta::api::RunnerItemOutput output;
         (void)truncate_runner_item_output(output);
       }},
      {"extract_task_id_from_runner_item_id", [] { (void)extract_task_id_from_runner_item_id("task-1"); }},
  };
  for (const auto& entry : entry_points) {
    EXPECT_EQ(failure(entry.use), expected) << entry.name;
  }
  stop_health_server_threads();
}

}  // namespace
}  // namespace brevanta_protocol
