// Real-time pacing of a task's frames, and the frame sequence built on it.
//
// `FramePacer` decides, packet by packet, what happens to a frame. A
// fixed-size video passes every frame with a zero delay, however slowly the
// task consumes them. A livestream is paced against the monotonic clock:
//   - the delay is the clock time spent since the anchor packet, minus the
//     video time advanced since it, plus the delay already carried at it;
//   - the anchor moves to the current packet (carrying the current delay)
//     when none exists yet or when more than the sync interval passed since it;
//   - a delay above the stop threshold logs an error, stops the task without
//     waiting and ends the sequence; above the skip threshold (tested second)
//     the frame is skipped and handed on with empty data;
//   - before any of that, a frame is dropped at random with the drop-chance
//     controller's current chance (the random number is drawn only while the
//     chance is above 0); a drop changes neither the delay nor the anchor.
// Every drop, skip and passed frame is reported to the task's `FrameLogger`.
//
// `FrameSequence` (`read_frames`) walks a `PacketSource` and hands on the
// frames on demand, ignoring empty packets (the demuxer's flush packets).
//
// Thread-safety: one thread (the task thread). The pacer holds no lock; the
// drop-chance controller takes its own. Ownership: the pacer borrows the
// frame logger, the logger, the controller and the clock; each must outlive
// it. The stop function is called on the pacer's thread and must not wait
// for that thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/auto_annotation_task/frame_container.h"
#include "brevanta_protocol/auto_annotation_task/settings.h"
#include "brevanta_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "brevanta_protocol/utils/auto_annotation_task/logger.h"
#include "runtime/clock.h"
#include "runtime/generator.h"

namespace brevanta_protocol {

// A uniformly distributed number in [0, 1).
using UniformRandom = std::function<double()>;

// The default random source: a generator per thread, seeded from the system's
// entropy source.
UniformRandom process_uniform_random();

class FramePacer {
 public:
  // What became of one packet.
  enum class Outcome {
    kDrop,     // dropped at random; nothing is handed on
    kSkip,     // handed on with empty data
    kProcess,  // handed on with its image
    kStop,     // the task was stopped for its delay; the sequence ends
  };

  struct Decision {
    Outcome outcome;
    runtime::Duration frame_time;
  };

  struct Options {
    bool is_livestream = false;
    // The livestream's drop-chance controller; null for none (chance 0.0).
    const FrameDropChanceController* frame_drop_chance_controller = nullptr;
    // For the stop line: "stopping auto-annotation task <task_id> ...".
    std::string task_id;
    // Stops the task without waiting; called at most once.
    std::function<void()> stop_without_wait;
    const runtime::Clock* clock = &runtime::Clock::real();
    UniformRandom random = process_uniform_random();
  };

  // Thresholds from `settings`: FRAME_DELAY_SYNC_INTERVAL, FRAME_DELAY_SKIP,
  // FRAME_DELAY_STOP.
  FramePacer(const TaskSettings& settings, FrameLogger& frame_logger, brevanta::logging::LoggerLike& logger,
             Options options);

  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  // Decides one non-empty packet: reads the clock, computes its frame time
  // (throwing FrameTimeError as `frame_time_of` does), reports the outcome
  // to the frame logger, and for kStop logs and stops the task.
  Decision pace(const FramePacket& packet);

  // The current delay (zero for a fixed-size video).
  runtime::Duration delay() const { return delay_; }

  // The anchor of the delay measurement; nullopt before the first paced
  // packet of a livestream (and always for a fixed-size video).
  struct Anchor {
    runtime::MonoTime packet_time;
    runtime::Duration frame_time;
    runtime::Duration delay;
  };
  std::optional<Anchor> anchor() const;

 private:
  const runtime::Duration sync_interval_;
  const runtime::Duration skip_threshold_;
  const runtime::Duration stop_threshold_;
  FrameLogger& frame_logger_;
  brevanta::logging::LoggerLike& logger_;
  Options options_;

  // The anchor: all three are set together, at the first paced packet.
  std::optional<runtime::MonoTime> sync_packet_time_;
  runtime::Duration sync_frame_time_{0};
  runtime::Duration sync_delay_{0};
  runtime::Duration delay_{0};
};

// One frame handed to the task loop: its position in the video and its JPEG
// bytes (empty for a frame skipped for its delay).
struct Frame {
  runtime::Duration frame_time;
  std::string data;
  bool operator==(const Frame&) const = default;
};

// The frames of `source`, paced by `pacer`, produced one per `next()`:
// nothing for a dropped packet or an empty one (the demuxer's flush packets);
// the sequence ends with the stream or after a stop for delay. The errors of
// the source and of the frame time pass out of the `next()` that met them,
// and the sequence is then finished. `source` and `pacer` must outlive it.
// One thread at a time.
class FrameSequence {
 public:
  FrameSequence(PacketSource& source, FramePacer& pacer);
  ~FrameSequence();
  FrameSequence(FrameSequence&&) noexcept;
  FrameSequence& operator=(FrameSequence&&) noexcept;

  // The next frame; nullopt once the sequence has ended.
  std::optional<Frame> next();

 private:
  runtime::Generator<Frame> frames_;
};

// `FrameSequence(source, pacer)`.
FrameSequence read_frames(PacketSource& source, FramePacer& pacer);

}  // namespace brevanta_protocol
