// What a task decides from its probed video before it starts `ffmpeg`, and
// the output that answers its work item.
//
// A source whose probed duration is -1.0 is a livestream: its frames are
// paced against real time and dropped at random while uploads fall behind,
// so it gets a drop-chance controller over the upload executor, and a full
// upload queue drops the oldest batch. Every other source (a duration of 0.0,
// none found, included) is a fixed-size video: a full upload queue makes the
// frame loop wait, and nothing is dropped.
//
// Called on the thread that starts the task, before the task thread exists.
#pragma once

#include <memory>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/auto_annotation_task/settings.h"
#include "brevanta_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "brevanta_protocol/utils/video_metadata.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

struct VideoSetup {
  bool is_livestream = false;
  // Set for a livestream only; borrows the executor.
  std::unique_ptr<FrameDropChanceController> frame_drop_chance_controller;
};

// Logs "Livestream video detected" or "Fixed-size video detected
// (duration=<seconds with two decimals>s)" at info level, builds the
// livestream's controller (update interval FRAME_DROP_CHANCE_UPDATE_INTERVAL)
// and then sets the executor's queue-full behaviour (DROP for a livestream,
// BLOCK otherwise). The controller's construction errors pass out with the
// executor unchanged, e.g. runtime::InvalidArgumentError
// "queue_remaining_capacity must be greater than or equal with 1" for a
// queue of 1.
VideoSetup _setup_based_on_video_metadata(const VideoMetadata& video_metadata,
                                          ThreadPoolExecutorLimitedDeque& executor, const TaskSettings& settings,
                                          brevanta::logging::LoggerLike& logger,
                                          const runtime::Clock& clock = runtime::Clock::real());

// The output that answers a started task's work item: status SUCCESS with
// "Auto-annotation task started." and no outputs.
brevanta::api::RunnerItemOutput task_started_output();

}  // namespace brevanta_protocol
