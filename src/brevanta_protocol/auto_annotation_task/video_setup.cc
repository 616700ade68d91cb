/*
 * Decides from the probed duration whether the task paces a livestream or a fixed-size video,
 * configures the upload executor to match, and builds the reply sent once a task has started. The
 * executor's queue-full behaviour is set only after the controller is built, so a controller that
 * fails to construct leaves the executor as it was.
 */
#include "brevanta_protocol/auto_annotation_task/video_setup.h"

#include <fmt/format.h>

namespace brevanta_protocol {

VideoSetup _setup_based_on_video_metadata(const VideoMetadata& video_metadata,
                                          ThreadPoolExecutorLimitedDeque& executor, const TaskSettings& settings,
                                          brevanta::logging::LoggerLike& logger, const runtime::Clock& clock) {
  VideoSetup setup;
  // Exact comparison: a duration of 0.0, or any value other than -1.0, counts as a fixed-size
  // video.
  setup.is_livestream = video_metadata.duration_seconds() == -1.0;
  if (setup.is_livestream) {
    logger.info("Livestream video detected");
    setup.frame_drop_chance_controller =
        std::make_unique<FrameDropChanceController>(executor, settings.FRAME_DROP_CHANCE_UPDATE_INTERVAL, clock);
    // A full queue drops work here, so the livestream's frame loop never waits behind slow
    // uploads.
    executor.set_queue_full_behavior(QueueFullBehavior::DROP);
  } else {
    logger.info("%s", fmt::format("Fixed-size video detected (duration={:.2f}s)", video_metadata.duration_seconds()));
    executor.set_queue_full_behavior(QueueFullBehavior::BLOCK);
  }
  return setup;
}

brevanta::api::RunnerItemOutput task_started_output() {
  brevanta::api::RunnerItemOutput output;
  auto* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(brevanta::api::SUCCESS);
  status->set_description("Auto-annotation task started.");
  return output;
}

}  // namespace brevanta_protocol
