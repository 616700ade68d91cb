/*
 * Checks that the probed duration alone picks between livestream and fixed-size setup. An "N/A"
 * duration yields a livestream setup with a frame drop chance controller and a DROP queue policy.
 * Any number, zero included, yields a fixed-size setup with BLOCK and no controller. The tests
 * also check that a livestream's queue must leave room above the drop threshold, and check the
 * start output.
 */
#include "brevanta_protocol/auto_annotation_task/video_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

using test_support::RecordingLogger;

// Options for a single worker and a queue holding `queue_size` items.
ThreadPoolExecutorLimitedDeque::Options executor_options(int queue_size) {
  ThreadPoolExecutorLimitedDeque::Options options;
  options.max_workers = 1;
  options.max_queue_size = queue_size;
  return options;
}

TEST(VideoSetupTest, TheProbedDurationDecidesTheKindOfVideo) {
  const struct {
    nlohmann::json duration;  // as the probe reports it
    bool livestream;
    QueueFullBehavior behavior;
    const char* line;
  } rows[] = {
      {"N/A", true, QueueFullBehavior::DROP, "Livestream video detected"},
      {0.0, false, QueueFullBehavior::BLOCK, "Fixed-size video detected (duration=0.00s)"},
      {2.5, false, QueueFullBehavior::BLOCK, "Fixed-size video detected (duration=2.50s)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    RecordingLogger logger;
    VideoMetadata metadata(logger);
    metadata.set_duration_seconds(row.duration);
    // "N/A" reads back as -1.0, the livestream marker, while 0.0 stays 0.0, so a zero duration
    // still counts as fixed-size.
    ASSERT_EQ(metadata.duration_seconds() == -1.0, row.livestream);
    ThreadPoolExecutorLimitedDeque executor(executor_options(500));
    // Starts each row at the opposite policy, so a pass shows that the setup set the policy rather
    // than left it as it was.
    executor.set_queue_full_behavior(row.livestream ? QueueFullBehavior::BLOCK : QueueFullBehavior::DROP);
    const VideoSetup setup = _setup_based_on_video_metadata(metadata, executor, TaskSettings{}, logger);
    EXPECT_EQ(setup.is_livestream, row.livestream);
    EXPECT_EQ(setup.frame_drop_chance_controller != nullptr, row.livestream);
    EXPECT_EQ(executor.queue_full_behavior(), row.behavior);
    EXPECT_EQ(logger.messages(), std::vector<std::string>{row.line});
    // Stops the executor before the next row builds a fresh one.
    executor.shutdown(true);
  }
}

TEST(VideoSetupTest, ALivestreamNeedsRoomAboveTheDropThreshold) {
  RecordingLogger logger;
  VideoMetadata metadata(logger);
  metadata.set_duration_seconds("N/A");
  // A one-item queue leaves no room above the livestream drop threshold, so the livestream setup
  // must throw.
  ThreadPoolExecutorLimitedDeque executor(executor_options(1));
  try {
    _setup_based_on_video_metadata(metadata, executor, TaskSettings{}, logger);
    ADD_FAILURE() << "accepted";
  } catch (const runtime::InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "queue_remaining_capacity must be greater than or equal with 1");
  }
  // The rejected setup leaves the executor's policy as it was.
  EXPECT_EQ(executor.queue_full_behavior(), QueueFullBehavior::BLOCK);
  // A fixed-size video starts with the same queue.
  metadata.set_duration_seconds(1.0);
  EXPECT_FALSE(_setup_based_on_video_metadata(metadata, executor, TaskSettings{}, logger).is_livestream);
  executor.shutdown(true);
}

TEST(VideoSetupTest, TheStartOutput) {
  const auto output = task_started_output();
  EXPECT_EQ(output.multi_output_response().status().code(), brevanta::api::SUCCESS);
  EXPECT_EQ(output.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_EQ(output.multi_output_response().outputs_size(), 0);
}

}  // namespace
}  // namespace brevanta_protocol
