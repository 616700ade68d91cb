/*
 * Tests MetricsCollector, which adds frame and annotation events into a window and hands that
 * window out through pop(). Each new window starts where the last one ended. Upload queue sizes
 * come from two callbacks whose current values show up in the popped window. The frame drop chance
 * is kept as state across windows rather than summed. Delay and latency values give
 * whole-microsecond average, max and last. Under concurrent recording and popping, each event
 * lands in exactly one window.
 */
#include "brevanta_protocol/utils/auto_annotation_task/metrics_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "brevanta_protocol/utils/auto_annotation_task/logger.h"
#include "support/fake_clock.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

using runtime::Duration;
using std::chrono::microseconds;
using std::chrono::seconds;
using test_support::FakeClock;

// The size callbacks capture this and read the atomics, so a test changes the reported sizes just
// by storing into pending or in_progress.
struct Fixture {
  FakeClock clock;
  std::atomic<int> pending{3};
  std::atomic<int> in_progress{1};
  MetricsCollector collector{UploadQueueSizes{[this] { return pending.load(); }, [this] { return in_progress.load(); }},
                             clock};
};

TEST(MetricsCollector, EmptyWindowsChainWithoutGap) {
  Fixture f;
  // The first window starts at the wall time when the collector was built, and each pop() ends a
  // window at the current wall time.
  const runtime::WallTime created = f.clock.wall_now();
  f.clock.advance(seconds(5));
  f.collector.update_frame_drop_chance(0.25);
  TaskMetrics first = f.collector.pop();
  EXPECT_EQ(first.frames_processed + first.frames_dropped + first.frames_skipped, 0);
  EXPECT_EQ(first.annotations_uploaded + first.annotations_failed + first.annotations_dropped, 0);
  EXPECT_FALSE(first.avg_stream_delay || first.avg_upload_latency || first.start_frame_time || first.end_frame_time);
  EXPECT_EQ(first.start_time, created);
  EXPECT_EQ(first.end_time, created + seconds(5));
  EXPECT_EQ(first.upload_queue_size, 3);
  EXPECT_EQ(first.upload_in_progress_size, 1);
  EXPECT_EQ(first.current_frame_drop_chance, 0.25);

  f.clock.advance(seconds(5));
  f.pending = 0;
  TaskMetrics second = f.collector.pop();
  EXPECT_EQ(second.start_time, first.end_time);
  EXPECT_EQ(second.end_time, created + seconds(10));
  EXPECT_EQ(second.upload_queue_size, 0);
  EXPECT_EQ(second.current_frame_drop_chance, 0.25);  // state, not a sum
}

// Averages are whole microseconds: {0,1} gives 0 and {0,3} gives 2, halves going to even. The
// {1,2} row expects 1, not the 2 that rounding the plain mean 1.5 to even would give, so these
// rows pin the running computation's exact rounding.
TEST(MetricsCollector, RunningStatisticsRoundHalvesToEven) {
  const struct {
    const char* name;
    std::vector<Duration> values;
    Duration avg, max, last;
  } cases[] = {
      {"one", {seconds(4)}, seconds(4), seconds(4), seconds(4)},
      {"rising", {seconds(1), seconds(2), seconds(3)}, seconds(2), seconds(3), seconds(3)},
      {"mixed", {seconds(2), seconds(0), seconds(1)}, seconds(1), seconds(2), seconds(1)},
      {"half_to_even_down", {microseconds(0), microseconds(1)}, microseconds(0), microseconds(1), microseconds(1)},
      {"half_to_even_up", {microseconds(0), microseconds(3)}, microseconds(2), microseconds(3), microseconds(3)},
      {"half_from_one", {microseconds(1), microseconds(2)}, microseconds(1), microseconds(2), microseconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (Duration v : c.values) {
      f.collector.record_frame_processed(seconds(1), v);
      f.collector.record_annotations_uploaded(2, v);
    }
    TaskMetrics m = f.collector.pop();
    EXPECT_EQ(m.avg_stream_delay, c.avg);
    EXPECT_EQ(m.max_stream_delay, c.max);
    EXPECT_EQ(m.last_stream_delay, c.last);
    EXPECT_EQ(m.avg_upload_latency, c.avg);
    EXPECT_EQ(m.max_upload_latency, c.max);
    EXPECT_EQ(m.last_upload_latency, c.last);
    // Each upload event adds two annotations.
    EXPECT_EQ(m.annotations_uploaded, 2 * static_cast<long long>(c.values.size()));
    // The next window starts afresh.
    EXPECT_FALSE(f.collector.pop().avg_stream_delay.has_value());
  }
}

// Dropped frames and dropped batches touch counts and frame times but leave delay and latency
// unset.
TEST(MetricsCollector, CountsFrameTimesAndWhatEachEventTouches) {
  Fixture f;
  f.collector.record_frame_dropped(seconds(5));
  f.collector.record_batch_dropped(4);
  TaskMetrics dropped_only = f.collector.pop();
  EXPECT_EQ(dropped_only.frames_dropped, 1);
  EXPECT_EQ(dropped_only.annotations_dropped, 4);
  EXPECT_EQ(dropped_only.start_frame_time, seconds(5));
  EXPECT_FALSE(dropped_only.avg_stream_delay || dropped_only.avg_upload_latency);

  f.collector.record_frame_processed(seconds(5), seconds(1));
  f.collector.record_frame_skipped(seconds(3), seconds(9));
  f.collector.record_annotations_failed(3, seconds(2));
  TaskMetrics m = f.collector.pop();
  EXPECT_EQ(m.frames_processed, 1);
  EXPECT_EQ(m.frames_skipped, 1);
  EXPECT_EQ(m.annotations_failed, 3);
  EXPECT_EQ(m.start_frame_time, seconds(5));
  EXPECT_EQ(m.end_frame_time, seconds(3));  // the latest, not the largest
  // Skipped frames feed the stream delay too: (1 s + 9 s) / 2 = 5 s. Failed annotations feed the
  // upload latency.
  EXPECT_EQ(m.avg_stream_delay, seconds(5));
  EXPECT_EQ(m.last_upload_latency, seconds(2));
}

// The FrameLogger passes each outcome on, so the collector sees all three frames, including the
// skip's 4-second delay as the max.
TEST(MetricsCollector, FedByTheFrameLogger) {
  Fixture f;
  test_support::RecordingLogger lines;
  FrameLogger frames(lines, seconds(1), &f.collector, f.clock);
  frames.process(seconds(1), microseconds(200), 0.0);
  frames.skip(seconds(2), seconds(4), 0.0);
  frames.drop(seconds(3), 0.5);
  TaskMetrics m = f.collector.pop();
  EXPECT_EQ(m.frames_processed, 1);
  EXPECT_EQ(m.frames_skipped, 1);
  EXPECT_EQ(m.frames_dropped, 1);
  EXPECT_EQ(m.start_frame_time, seconds(1));
  EXPECT_EQ(m.end_frame_time, seconds(3));
  EXPECT_EQ(m.max_stream_delay, seconds(4));
}

// A popper thread empties windows while two threads record events. The popped totals plus a final
// pop must equal what was recorded, so no event is lost or counted twice.
TEST(MetricsCollector, EveryEventCountsInExactlyOneWindow) {
  Fixture f;
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  long long processed = 0, uploaded = 0;
  std::thread popper([&] {
    while (!done.load()) {
      TaskMetrics m = f.collector.pop();
      processed += m.frames_processed;
      uploaded += m.annotations_uploaded;
      // A window never shows a count without its statistics.
      if (m.frames_processed > 0) {
        EXPECT_TRUE(m.avg_stream_delay.has_value());
      }
    }
  });
  std::thread frames([&] {
    for (int i = 0; i < kPerThread; ++i) f.collector.record_frame_processed(microseconds(i), microseconds(1));
  });
  std::thread uploads([&] {
    for (int i = 0; i < kPerThread; ++i) f.collector.record_annotations_uploaded(2, microseconds(5));
  });
  frames.join();
  uploads.join();
  done = true;
  popper.join();
  TaskMetrics rest = f.collector.pop();
  EXPECT_EQ(processed + rest.frames_processed, kPerThread);
  EXPECT_EQ(uploaded + rest.annotations_uploaded, 2 * kPerThread);
}

}  // namespace
}  // namespace brevanta_protocol
