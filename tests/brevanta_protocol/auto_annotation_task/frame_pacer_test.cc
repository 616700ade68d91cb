/*
 * Tests FramePacer through read_frames. A recorded PacketSource hands over time-stamped packets
 * and advances a fake clock before each one. The pacer turns time stamps into frame times; for a
 * livestream it compares clock time with video time since an anchor to get each frame's delay.
 * Frames over the skip delay are yielded without data, a delay over the stop delay stops the task,
 * and a drop-chance controller drops livestream packets at random. A FrameLogger forwards each
 * outcome to RecordingMetrics, so tests check both the yielded frames and the reports.
 */
#include "brevanta_protocol/auto_annotation_task/frame_pacer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

using runtime::Duration;
using std::chrono::microseconds;
using std::chrono::seconds;

// What the frame logger forwarded for one packet.
struct Report {
  std::string what;  // "drop", "skip" or "process"
  Duration frame_time;
  // A drop is recorded with zero delay.
  Duration delay;
  bool operator==(const Report&) const = default;
};

// Keeps every report in the order it arrived.
class RecordingMetrics final : public FrameMetricsRecorder {
 public:
  void record_frame_dropped(Duration frame_time) override { reports.push_back({"drop", frame_time, Duration(0)}); }
  void record_frame_skipped(Duration frame_time, Duration delay) override {
    reports.push_back({"skip", frame_time, delay});
  }
  void record_frame_processed(Duration frame_time, Duration delay) override {
    reports.push_back({"process", frame_time, delay});
  }
  std::vector<Report> reports;
};

// One recorded packet: the clock moves by `advance` before it is read (the
// time the task spent on the previous frame), then the packet arrives.
struct Step {
  Duration advance;
  std::optional<std::int64_t> pts_us;  // in a 1/1000000 time base
  // An empty string makes a packet that is neither yielded nor reported.
  std::string data = "jpeg";
};

// Replays the steps in order. The clock moves before each packet is returned, so the pacer sees
// the time spent on the previous frame, and the end of the steps ends the source.
class RecordedPackets final : public PacketSource {
 public:
  RecordedPackets(std::vector<Step> steps, test_support::FakeClock& clock) : steps_(std::move(steps)), clock_(clock) {}
  std::optional<FramePacket> next_packet() override {
    if (next_ == steps_.size()) return std::nullopt;
    const Step& step = steps_[next_++];
    clock_.advance(step.advance);
    // The time base is 1/1000000, so a pts value equals the frame time in microseconds.
    return FramePacket{step.data, step.pts_us, 1, 1'000'000};
  }
  // Counts the packets read, to show where the pacer stopped pulling.
  std::size_t pulled() const { return next_; }

 private:
  std::vector<Step> steps_;
  test_support::FakeClock& clock_;
  std::size_t next_ = 0;
};

class FramePacerTest : public ::testing::Test {
 protected:
  // Runs the steps through a pacer and returns the frames handed on.
  std::vector<Frame> run(std::vector<Step> steps, bool livestream,
                                                    const TaskSettings& settings = {}) {
    // emplace replaces the source and the pacer, so a test may call run twice. The clock, the
    // metrics, the counters and the random engine carry over between runs.
    source_.emplace(std::move(steps), clock_);
    FramePacer::Options options;
    options.is_livestream = livestream;
    // Null by default, which means no drop chance and no random draws.
    options.frame_drop_chance_controller = controller_;
    options.task_id = "abcdef123";
    options.stop_without_wait = [this] { ++stops_; };
    options.clock = &clock_;
    options.random = [this] {
      ++draws_;
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
    };
    pacer_.emplace(settings, frame_logger_, logger_, std::move(options));
    std::vector<Frame> out;
    // The sequence pulls packets only as next() is called, and errors the pacer throws surface
    // from that call.
    FrameSequence frames = read_frames(*source_, *pacer_);
    while (auto frame = frames.next()) out.push_back(std::move(*frame));
    return out;
  }

  test_support::FakeClock clock_;
  test_support::RecordingLogger logger_;
  RecordingMetrics metrics_;
  // Declared after logger_, metrics_ and clock_, which it refers to, because members are built in
  // declaration order.
  FrameLogger frame_logger_{logger_, FrameLogger::kDefaultLogInterval, &metrics_, clock_};
  const FrameDropChanceController* controller_ = nullptr;
  // A fixed seed, so a test can replay the same draws.
  std::mt19937_64 engine_{42};
  int draws_ = 0;
  int stops_ = 0;
  std::optional<RecordedPackets> source_;
  std::optional<FramePacer> pacer_;
};

// frame_time_of scales pts by num/den into microseconds, with a half going to the even neighbour.
// 1/3 s gives 333'333 us, 0.5 us gives 0, and 1.5 us gives 2. A missing pts or a zero denominator
// throws FrameTimeError.
TEST(FrameTimeTest, IsTheTimeStampTimesTheTimeBase) {
  const struct {
    std::int64_t pts, num, den;
    Duration expected;
  } rows[] = {
      {0, 1, 25, Duration(0)},         {1, 1, 3, Duration(333'333)},     {3, 1, 2, Duration(1'500'000)},
      {1, 1, 2'000'000, Duration(0)},  {3, 1, 2'000'000, Duration(2)},   {-1, 1, 1000, Duration(-1000)},
      {90'000, 1, 90'000, seconds(1)}, {1'999'600, 1, 1'000'000, Duration(1'999'600)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pts);
    EXPECT_EQ(frame_time_of({"x", row.pts, row.num, row.den}), row.expected);
  }
  EXPECT_THROW(frame_time_of({"x", std::nullopt, 1, 25}), FrameTimeError);
  EXPECT_THROW(frame_time_of({"x", 1, 1, 0}), FrameTimeError);
}

TEST_F(FramePacerTest, AFixedSizeVideoPassesEveryFrameWithoutDelay) {
  // A fixed-size video is not paced: 900 s of clock per frame still gives delay 0, no anchor is
  // set and nothing stops.
  const auto frames = run({{seconds(0), 0, "a"}, {seconds(900), 40'000, ""}, {seconds(900), 80'000, "b"}},
                          /*livestream=*/false);
  // The empty packet is neither yielded nor reported.
  EXPECT_EQ(frames, (std::vector<Frame>{{Duration(0), "a"}, {Duration(80'000), "b"}}));
  EXPECT_EQ(metrics_.reports, (std::vector<Report>{{"process", Duration(0), Duration(0)},
                                                   {"process", Duration(80'000), Duration(0)}}));
  EXPECT_FALSE(pacer_->anchor().has_value());
  EXPECT_EQ(stops_, 0);
}

TEST_F(FramePacerTest, TheDelayIsTheClockTimeMinusTheVideoTime) {
  // The first packet anchors video time 10 s to the clock. Then clock +2 s against video +1 s
  // gives 1 s. Clock 3 s against video 3 s gives 0. Clock 3.5 s against video 4 s gives -0.5 s,
  // which is reported as it is.
  const auto frames = run(
      {
          {seconds(0), 10'000'000},           // anchor, delay 0
          {seconds(2), 11'000'000},           // fell 1 s behind
          {seconds(1), 13'000'000},           // caught up 1 s: delay 0
          {microseconds(500'000), 14'000'000},  // ahead of the source
      },
      /*livestream=*/true);
  EXPECT_EQ(frames.size(), 4u);
  EXPECT_EQ(metrics_.reports,
            (std::vector<Report>{{"process", seconds(10), Duration(0)},
                                 {"process", seconds(11), seconds(1)},
                                 {"process", seconds(13), Duration(0)},
                                 {"process", seconds(14), Duration(-500'000)}}));
}

// With default settings the interval is 60 s. A clock gap of exactly 60 s keeps the first anchor,
// while 60 s plus 1 us moves it to the new frame.
TEST_F(FramePacerTest, ReanchorsOnlyAfterMoreThanTheSyncInterval) {
  // Frames arrive 1 us late each time the clock passes the interval.
  run({{seconds(0), 0}, {seconds(60), 60'000'000}}, true);
  ASSERT_TRUE(pacer_->anchor().has_value());
  EXPECT_EQ(pacer_->anchor()->frame_time, Duration(0));  // exactly the interval keeps it

  run({{seconds(0), 0}, {seconds(60) + microseconds(1), 60'000'000}}, true);
  ASSERT_TRUE(pacer_->anchor().has_value());
  EXPECT_EQ(pacer_->anchor()->frame_time, seconds(60));  // one microsecond more moves it
  EXPECT_EQ(pacer_->anchor()->delay, microseconds(1));    // carrying the delay
  // The new anchor's packet time is the clock reading taken at that packet.
  EXPECT_EQ(pacer_->anchor()->packet_time, clock_.mono_now());
  EXPECT_EQ(pacer_->delay(), microseconds(1));
}

TEST_F(FramePacerTest, SkipsAboveTheSkipDelayAndStopsAboveTheStopDelay) {
  // Every frame time is 0, so the delay is the clock's total advance. At 30 s, equal to the
  // default skip delay, the frame is processed, and at 30 s + 1 us it is skipped. At 300 s, equal
  // to the stop delay, it is only skipped; at 300 s + 1 us the task stops.
  const auto frames = run(
      {
          {seconds(0), 0},
          {seconds(30), 0},                      // delay == skip: processed
          {microseconds(1), 0, "late"},          // skip + 1 us: skipped, empty data
          {seconds(270) - microseconds(1), 0},   // delay == stop: still only skipped
          {microseconds(1), 0},                  // stop + 1 us: stop
          {seconds(0), 0},                       // never read
      },
      true);
  EXPECT_EQ(frames, (std::vector<Frame>{
                        {Duration(0), "jpeg"}, {Duration(0), "jpeg"}, {Duration(0), ""}, {Duration(0), ""}}));
  EXPECT_EQ(metrics_.reports, (std::vector<Report>{{"process", Duration(0), Duration(0)},
                                                   {"process", Duration(0), seconds(30)},
                                                   {"skip", Duration(0), seconds(30) + microseconds(1)},
                                                   {"skip", Duration(0), seconds(300)}}));
  // The stopping packet calls stop_without_wait once, is neither yielded nor reported, and ends
  // the sequence, so the sixth packet is never pulled.
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(source_->pulled(), 5u);
  const auto errors = logger_.lines();
  ASSERT_FALSE(errors.empty());
  // The delay prints as H:MM:SS followed by six fractional digits.
  EXPECT_EQ(errors.back().message, "stopping auto-annotation task abcdef123 due to excessive delay of 0:05:00.000001");
  EXPECT_EQ(errors.back().options.frame_time, Duration(0));
}

// With the stop delay of 300 s below the skip delay of 400 s, a delay of 301 s stops the task
// rather than skipping the frame, so only the first frame is reported.
TEST_F(FramePacerTest, TheStopTestComesBeforeTheSkipTest) {
  TaskSettings settings;
  settings.FRAME_DELAY_SKIP = seconds(400);
  settings.FRAME_DELAY_STOP = seconds(300);
  const auto frames = run({{seconds(0), 0}, {seconds(301), 0}}, true, settings);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(metrics_.reports.size(), 1u);
}

TEST_F(FramePacerTest, DropsAtRandomWithTheControllersChance) {
  // A full queue raises the chance at the first recomputation.
  FrameDropChanceController controller(PendingQueueGauge{10, [] { return 10; }}, Duration(0), clock_);
  ASSERT_TRUE(controller.adjust().has_value());
  const double chance = controller.get();
  ASSERT_GT(chance, 0.0);
  controller_ = &controller;

  std::vector<Step> steps;
  // Packets and clock both advance by 100 ms, so every kept frame's delay stays 0 and none is
  // skipped.
  for (int i = 0; i < 40; ++i) steps.push_back({microseconds(100'000), i * 100'000});
  const auto frames = run(steps, true);

  // The same seed tells which packets a draw below the chance dropped.
  std::mt19937_64 replay{42};
  std::vector<Report> expected;
  for (int i = 0; i < 40; ++i) {
    // A packet is dropped when its draw falls below the chance.
    const bool drop = std::uniform_real_distribution<double>(0.0, 1.0)(replay) < chance;
    expected.push_back({drop ? "drop" : "process", microseconds(i * 100'000), Duration(0)});
  }
  EXPECT_EQ(metrics_.reports, expected);
  // Exactly one draw per livestream packet, the first packet included.
  EXPECT_EQ(draws_, 40);
  EXPECT_GT(frames.size(), 0u);
  EXPECT_LT(frames.size(), 40u);
  // A drop changes neither the delay nor the anchor: every kept frame is on time.
  EXPECT_EQ(pacer_->delay(), Duration(0));

  // A fixed-size video is never dropped and draws nothing.
  metrics_.reports.clear();
  draws_ = 0;
  EXPECT_EQ(run(steps, false).size(), 40u);
  EXPECT_EQ(draws_, 0);
}

// With no controller no draw is taken, even on a livestream.
TEST_F(FramePacerTest, NoChanceDrawsNothing) {
  run({{seconds(0), 0}, {seconds(1), 1'000'000}}, true);
  EXPECT_EQ(draws_, 0);
}

// The second packet's error escapes run's loop after the first packet has already been reported.
TEST_F(FramePacerTest, APacketWithoutTimeStampFailsTheSequence) {
  EXPECT_THROW(run({{seconds(0), 0}, {seconds(0), std::nullopt}}, true), FrameTimeError);
  EXPECT_EQ(metrics_.reports.size(), 1u);
}

}  // namespace
}  // namespace brevanta_protocol
