/*
 * Checks the formatting helpers of TaskMetrics. It covers the text forms of optional durations and
 * of the frame-drop chance, and the conversion of durations, frame times and wall times into
 * protobuf messages. It also checks that a default instance reports every duration as absent and
 * that each `_proto` read builds its own message. Finally it checks that copies do not share state
 * and that `attr_text` finds members by name and rejects unknown names.
 */
#include "brevanta_protocol/utils/auto_annotation_task/task_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "runtime/errors.h"

namespace brevanta_protocol {
namespace {

using runtime::Duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Durations print as seconds with three decimals and an "s", and an empty optional prints "N/A".
// The sign is kept, so -250 ms gives "-0.250s", and sub-millisecond parts are rounded: 1 µs shows
// as "0.000s", while 1500 µs and 2500 µs round up to the next millisecond.
TEST(TaskMetricsText, SecondsAndPercentages) {
  const struct {
    std::optional<Duration> duration;
    const char* text;
  } seconds_cases[] = {
      {std::nullopt, "N/A"},
      {Duration::zero(), "0.000s"},
      {milliseconds(1500), "1.500s"},
      {milliseconds(250), "0.250s"},
      {milliseconds(-250), "-0.250s"},
      {microseconds(1), "0.000s"},
      {microseconds(1500), "0.002s"},
      {microseconds(2500), "0.003s"},
      {microseconds(62500), "0.062s"},  // an exact tie goes to the even digit
  };
  for (const auto& c : seconds_cases) EXPECT_EQ(TaskMetrics::_seconds_str(c.duration), c.text) << c.text;

  // The chance is a fraction printed as a percentage with two decimals: 0.12345 becomes 12.345,
  // which rounds to "12.35%".
  const struct {
    double chance;
    const char* text;
  } chance_cases[] = {{0.0, "0.00%"}, {0.125, "12.50%"}, {1.0, "100.00%"}, {0.12345, "12.35%"}};
  for (const auto& c : chance_cases) {
    TaskMetrics m;
    m.current_frame_drop_chance = c.chance;
    EXPECT_EQ(m.current_frame_drop_chance_str(), c.text);
  }
}

// Negative durations carry the sign in both fields and never borrow a second: -1500 ms is seconds
// -1 and nanos -500000000, and -250 ms is seconds 0 and nanos -250000000.
TEST(TaskMetricsMessages, DurationsTimestampsAndFrameTimes) {
  const struct {
    Duration duration;
    long long seconds;
    int nanos;
  } duration_cases[] = {
      {Duration::zero(), 0, 0},
      {milliseconds(1500), 1, 500000000},
      {milliseconds(-250), 0, -250000000},
      {milliseconds(-1500), -1, -500000000},
      {microseconds(1), 0, 1000},
  };
  for (const auto& c : duration_cases) {
    auto proto = TaskMetrics::_duration_proto(c.duration);
    ASSERT_TRUE(proto.has_value());
    EXPECT_EQ(proto->seconds(), c.seconds) << c.duration.count();
    EXPECT_EQ(proto->nanos(), c.nanos) << c.duration.count();
  }

  // Each frame time becomes a single unsigned count; the last row expects 1001 ms to come out as
  // 1000.
  const struct {
    Duration frame_time;
    unsigned long long millis;
  } frame_cases[] = {
      {Duration::zero(), 0}, {milliseconds(2500), 2500}, {milliseconds(12345), 12345}, {milliseconds(1001), 1000}};
  for (const auto& c : frame_cases) {
    auto proto = TaskMetrics::_frame_time_proto(c.frame_time);
    ASSERT_TRUE(proto.has_value());
    EXPECT_EQ(proto->value(), c.millis) << c.frame_time.count();
  }
  // A negative frame time cannot become an unsigned count, so the conversion throws instead of
  // returning an empty optional.
  EXPECT_THROW(TaskMetrics::_frame_time_proto(milliseconds(-5)), runtime::InvalidArgumentError);

  // The wall time's microseconds become nanos multiplied by 1000: 123456 µs gives nanos 123456000.
  const runtime::WallTime instant{seconds(1704164645) + microseconds(123456)};
  auto ts = TaskMetrics::_timestamp_proto(instant);
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->seconds(), 1704164645);
  EXPECT_EQ(ts->nanos(), 123456000);
}

// A default-constructed TaskMetrics has no durations set. Each latency and delay text is "N/A",
// the chance is 0 and prints "0.00%", and every `_proto` accessor returns an empty optional.
TEST(TaskMetricsMessages, DefaultsAreAbsentAndReadsAreIndependent) {
  TaskMetrics m;
  for (auto text : {m.avg_upload_latency_str(), m.max_upload_latency_str(), m.last_upload_latency_str(),
                    m.avg_stream_delay_str(), m.max_stream_delay_str(), m.last_stream_delay_str()}) {
    EXPECT_EQ(text, "N/A");
  }
  EXPECT_EQ(m.current_frame_drop_chance_str(), "0.00%");
  EXPECT_FALSE(m.avg_upload_latency_proto() || m.max_upload_latency_proto() || m.last_upload_latency_proto() ||
               m.avg_stream_delay_proto() || m.max_stream_delay_proto() || m.last_stream_delay_proto() ||
               m.start_frame_time_proto() || m.end_frame_time_proto() || m.start_time_proto() ||
               m.end_time_proto());

  // Two reads return separate messages, so changing the first one touches neither the second nor
  // any later read.
  m.max_stream_delay = seconds(2);
  auto first = m.max_stream_delay_proto();
  auto second = m.max_stream_delay_proto();
  first->set_seconds(99);
  EXPECT_EQ(second->seconds(), 2);
  EXPECT_EQ(m.max_stream_delay_proto()->seconds(), 2);

  // Copying gives an independent value: changes made on the copy leave `m` at 2 s and 0 frames.
  TaskMetrics copy = m;
  copy.max_stream_delay = seconds(7);
  copy.frames_processed = 4;
  EXPECT_EQ(*m.max_stream_delay, seconds(2));
  EXPECT_EQ(m.frames_processed, 0);

  // `attr_text` accepts both plain member names and accessor names such as `max_stream_delay_str`,
  // and it returns their text. An unknown name throws InvalidArgumentError.
  EXPECT_EQ(copy.attr_text("frames_processed"), "4");
  EXPECT_EQ(copy.attr_text("max_stream_delay_str"), "7.000s");
  EXPECT_THROW(copy.attr_text("nope"), runtime::InvalidArgumentError);
}

}  // namespace
}  // namespace brevanta_protocol
