// The three recordings of a task's metrics collector that the frame logger
// makes, one per packet outcome.
//
// The task's metrics collector implements this; `FrameLogger` holds one
// (optionally, not owned) and calls nothing else of it. Implementations must be
// safe to call from the task thread while other threads read the collector;
// each call takes the collector's own lock and returns without blocking on
// anything else.
#pragma once

#include "runtime/clock.h"

namespace brevanta_protocol {

class FrameMetricsRecorder {
 public:
  virtual ~FrameMetricsRecorder() = default;

  // One packet dropped because of the frame-drop chance; `frame_time` is its
  // position in the video.
  virtual void record_frame_dropped(runtime::Duration frame_time) = 0;
  // One packet skipped because it lags `delay` behind real time.
  virtual void record_frame_skipped(runtime::Duration frame_time, runtime::Duration delay) = 0;
  // One packet passed on to prediction, `delay` behind real time.
  virtual void record_frame_processed(runtime::Duration frame_time, runtime::Duration delay) = 0;
};

}  // namespace brevanta_protocol
