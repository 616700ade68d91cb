/*
 * Decides for each packet whether its frame is dropped, skipped, processed or ends the task, and
 * turns a packet source into frames on demand. `pace` reads the clock and the packet's frame time,
 * then updates the anchor fields that `anchor()` exposes and the running delay. `pace_frames` is a
 * coroutine that calls `pace` once per non-empty packet and yields a frame for every outcome but a
 * drop or a stop. `FrameSequence` owns that generator and resumes it once per `next()`.
 */
#include "brevanta_protocol/auto_annotation_task/frame_pacer.h"

#include <random>

#include "runtime/host_format.h"

namespace brevanta_protocol {

UniformRandom process_uniform_random() {
  return [] {
    // Seeded once per thread on first use; every function returned here draws from the calling
    // thread's engine.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
}

FramePacer::FramePacer(const TaskSettings& settings, FrameLogger& frame_logger, brevanta::logging::LoggerLike& logger,
                       Options options)
    : sync_interval_(settings.FRAME_DELAY_SYNC_INTERVAL),
      skip_threshold_(settings.FRAME_DELAY_SKIP),
      stop_threshold_(settings.FRAME_DELAY_STOP),
      frame_logger_(frame_logger),
      logger_(logger),
      options_(std::move(options)) {}

std::optional<FramePacer::Anchor> FramePacer::anchor() const {
  if (!sync_packet_time_) return std::nullopt;
  return Anchor{*sync_packet_time_, sync_frame_time_, sync_delay_};
}

FramePacer::Decision FramePacer::pace(const FramePacket& packet) {
  const runtime::MonoTime packet_time = options_.clock->mono_now();
  const runtime::Duration frame_time = frame_time_of(packet);
  const double frame_drop_chance =
      options_.frame_drop_chance_controller != nullptr ? options_.frame_drop_chance_controller->get() : 0.0;

  // `random()` is called only for a livestream whose chance is above zero. Returning here leaves
  // `delay_` and the anchor untouched.
  if (options_.is_livestream && frame_drop_chance > 0.0 && options_.random() < frame_drop_chance) {
    frame_logger_.drop(frame_time, frame_drop_chance);
    return {Outcome::kDrop, frame_time};
  }

  if (options_.is_livestream) {
    std::optional<runtime::Duration> process_duration;
    if (sync_packet_time_) {
      process_duration = std::chrono::duration_cast<runtime::Duration>(packet_time - *sync_packet_time_);
      const runtime::Duration frame_duration = frame_time - sync_frame_time_;
      // Example: the anchor is at clock 10 s, frame 5 s, with a delay of 0.2 s. A packet at clock
      // 11.5 s with frame 6 s gives 1.5 s − 1 s + 0.2 s = 0.7 s.
      delay_ = *process_duration - frame_duration + sync_delay_;
    }
    // `process_duration` is set whenever an anchor exists, so the dereference is reached only
    // then. On the first packet `delay_` keeps its prior value, 0, and becomes the anchor's delay.
    if (!sync_packet_time_ || *process_duration > sync_interval_) {
      sync_packet_time_ = packet_time;
      sync_frame_time_ = frame_time;
      sync_delay_ = delay_;
    }
    // Stop is tested before skip, so a delay above both thresholds stops the task.
    if (delay_ > stop_threshold_) {
      logger_.log(brevanta::logging::Level::error, {.frame_time = frame_time},
                  "stopping auto-annotation task %s due to excessive delay of %s", options_.task_id,
                  runtime::format_timedelta(delay_));
      if (options_.stop_without_wait) options_.stop_without_wait();
      return {Outcome::kStop, frame_time};
    }
    if (delay_ > skip_threshold_) {
      frame_logger_.skip(frame_time, delay_, frame_drop_chance);
      return {Outcome::kSkip, frame_time};
    }
  }

  // For a fixed-size video `delay_` is never changed, so zero is reported.
  frame_logger_.process(frame_time, delay_, frame_drop_chance);
  return {Outcome::kProcess, frame_time};
}

namespace {

runtime::Generator<Frame> pace_frames(PacketSource& source, FramePacer& pacer) {
  while (std::optional<FramePacket> packet = source.next_packet()) {
    // Empty packets never reach `pace`, so they are not logged and do not move the anchor.
    if (packet->data.empty()) continue;
    const FramePacer::Decision decision = pacer.pace(*packet);
    if (decision.outcome == FramePacer::Outcome::kStop) co_return;
    if (decision.outcome == FramePacer::Outcome::kDrop) continue;
    // A named value, not a temporary in the yield expression: GCC 12
    // mishandles aggregate temporaries that hold a string across co_yield.
    Frame frame;
    frame.frame_time = decision.frame_time;
    // For `kSkip` the frame is handed on with empty data; only `kProcess` takes the packet's
    // bytes.
    if (decision.outcome == FramePacer::Outcome::kProcess) frame.data = std::move(packet->data);
    co_yield std::move(frame);
  }
}

}  // namespace

// Out of line on purpose: inlined into callers, GCC 12 takes the generator's
// empty optional frame for a maybe-uninitialised string.
FrameSequence::FrameSequence(PacketSource& source, FramePacer& pacer) : frames_(pace_frames(source, pacer)) {}
FrameSequence::~FrameSequence() = default;
FrameSequence::FrameSequence(FrameSequence&&) noexcept = default;
FrameSequence& FrameSequence::operator=(FrameSequence&&) noexcept = default;

std::optional<Frame> FrameSequence::next() { return frames_.next(); }

FrameSequence read_frames(PacketSource& source, FramePacer& pacer) { return FrameSequence(source, pacer); }

}  // namespace brevanta_protocol
