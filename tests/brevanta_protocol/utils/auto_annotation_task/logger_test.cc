/*
 * Tests two log adapters. Logger wraps another logger and prefixes each line with the first six
 * characters of the masked task id, plus an optional frame time, in brackets. FrameLogger counts
 * dropped, skipped and processed packets per time window and writes summary warnings through a
 * logger. RecordingLogger captures what reaches the wrapped logger, including level and options,
 * and FakeClock drives FrameLogger's window. FrameLogger writes its summaries when the window has
 * passed, on flush(), or when the drop chance moves far enough from the previous packet's. It also
 * forwards each outcome to an optional FrameMetricsRecorder.
 */
#include "brevanta_protocol/utils/auto_annotation_task/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/secret_set.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::Level;
using brevanta::logging::LogOptions;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::RecordingLogger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Logger (the task's log adapter)

TEST(TaskLoggerTest, PrefixesTheShortTaskIdAndTheFrameTime) {
  // The six-character cut counts characters, not bytes: each é takes two bytes in UTF-8 and each
  // emoji four, yet six whole characters are kept. A frame time is written as H:MM:SS with
  // microseconds only when they are nonzero, so 12,480,000 µs becomes 0:00:12.480000. Zero is
  // still written. 90061 s is 86400 + 3661, which gives "1 day, 1:01:01".
  const struct {
    const char* name;
    const char* task_id;
    std::optional<runtime::Duration> frame_time;
    const char* line;
  } cases[] = {
      {"long_id_cut_to_six", "a1b2c3d4e5", std::nullopt, "[a1b2c3] hello 7"},
      {"short_id_whole", "abc", std::nullopt, "[abc] hello 7"},
      {"cut_by_characters_not_bytes", "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x", std::nullopt,
       "[a\u00e9\u00e9\u00e9\u00e9\u00e9] hello 7"},
      {"four_byte_characters", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
       std::nullopt, "[\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600] hello 7"},
      {"frame_time", "a1b2c3d4e5", microseconds(12'480'000), "[a1b2c3 0:00:12.480000] hello 7"},
      {"zero_frame_time_is_written", "a1b2c3", runtime::Duration::zero(), "[a1b2c3 0:00:00] hello 7"},
      {"day_long_frame_time", "a1b2c3", seconds(90061), "[a1b2c3 1 day, 1:01:01] hello 7"},
  };
  for (const auto& c : cases) {
    RecordingLogger wrapped;
    // A fresh RecordingLogger per case makes lines()[0] this case's line.
    Logger logger(wrapped, c.task_id);
    logger.log(Level::info, LogOptions{.frame_time = c.frame_time}, "hello %d", 7);
    ASSERT_EQ(wrapped.lines().size(), 1u) << c.name;
    EXPECT_EQ(wrapped.lines()[0].message, c.line) << c.name;
    EXPECT_EQ(wrapped.lines()[0].level, Level::info) << c.name;
  }
}

// A task id that echoes a registered secret: the prefix is cut from the
// masked id, so it shows no fragment of the secret.
TEST(TaskLoggerTest, ThePrefixIsCutFromTheMaskedTaskId) {
  // Cutting the raw id would show "tpatEc", a fragment of the registered secret. The id is masked
  // to "t***" first, and the cut keeps all four characters. process() returns a pair whose first
  // element is the finished message.
  const brevanta::logging::LogSecrets secrets({"patEchoed7Q2x"});
  RecordingLogger wrapped;
  Logger logger(wrapped, "tpatEchoed7Q2x");
  EXPECT_EQ(logger.process("hello", {}).first, "[t***] hello");
}

// extra() carries the full task id even though the prefix shortens it. exception() writes at error
// level with exc_info set. The frame time is used up by the prefix and cleared on every forwarded
// line.
TEST(TaskLoggerTest, PassesLevelAndExcInfoOnButNeverTheFrameTime) {
  RecordingLogger wrapped;
  Logger logger(wrapped, "task-9");
  EXPECT_EQ(logger.extra(), (std::map<std::string, std::string>{{"task_id", "task-9"}}));

  logger.log(Level::warning, LogOptions{.frame_time = seconds(3)}, "w");
  try {
    // exception() is called inside an active handler so it has a current exception to report.
    throw std::runtime_error("boom");
  } catch (...) {
    logger.exception("failed %s", "upload");
  }
  logger.debug("d");

  const auto lines = wrapped.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, Level::warning);
  EXPECT_EQ(lines[0].message, "[task-9 0:00:03] w");
  EXPECT_EQ(lines[1].level, Level::error);
  EXPECT_EQ(lines[1].message, "[task-9] failed upload");
  EXPECT_TRUE(lines[1].options.exc_info);
  EXPECT_EQ(lines[2].level, Level::debug);
  for (const auto& line : lines) EXPECT_EQ(line.options.frame_time, std::nullopt) << line.message;
}

// The prefix is text no mask has seen: a line the adapter prefixes is never
// passed on as one the process logger may leave unmasked.
TEST(TaskLoggerTest, APrefixedLineIsNeverPassedOnAsAlreadyMasked) {
  RecordingLogger wrapped;
  Logger logger(wrapped, "task-9");
  const auto masked_with = std::make_shared<const brevanta::SecretSet>(std::vector<std::string>{"S3cretPAT"});
  // The incoming masked_with_registered set is dropped to nullptr, because the added prefix was
  // never checked against it.
  logger.log(Level::info, LogOptions{.masked_with_registered = masked_with}, "line");
  ASSERT_EQ(wrapped.lines().size(), 1u);
  EXPECT_EQ(wrapped.lines()[0].options.masked_with_registered, nullptr);
}

// Logger checks the level before forwarding, so a disabled line never reaches the wrapped logger
// at all: disabled_emits stays 0.
TEST(TaskLoggerTest, DisabledLevelDoesNothing) {
  RecordingLogger wrapped(Level::warning);
  Logger logger(wrapped, "a1b2c3");
  EXPECT_FALSE(logger.is_enabled_for(Level::info));
  EXPECT_TRUE(logger.is_enabled_for(Level::error));
  logger.info("not %s", "written");
  logger.log(Level::debug, LogOptions{.frame_time = seconds(1)}, "nor this");
  EXPECT_THAT(wrapped.messages(), IsEmpty());
  EXPECT_EQ(wrapped.disabled_emits(), 0);
}

// Over the real process logger, the prefix survives to what LogCapture records.
TEST(TaskLoggerTest, LinesReachTheProcessLoggerWithTheirPrefix) {
  brevanta::logging::testing::LogCapture capture;
  Logger logger(brevanta::logging::logger(), "a1b2c3d4");
  logger.log(Level::info, LogOptions{.frame_time = microseconds(12'480'000)}, "frame %s", "ok");
  EXPECT_THAT(capture.messages(), ElementsAre("[a1b2c3 0:00:12.480000] frame ok"));
}

// ---------------------------------------------------------------------------
// FrameLogger

class RecordingMetrics final : public FrameMetricsRecorder {
 public:
  void record_frame_dropped(runtime::Duration frame_time) override {
    calls.push_back("dropped " + std::to_string(frame_time.count()));
  }
  void record_frame_skipped(runtime::Duration frame_time, runtime::Duration delay) override {
    calls.push_back("skipped " + std::to_string(frame_time.count()) + " " + std::to_string(delay.count()));
  }
  void record_frame_processed(runtime::Duration frame_time, runtime::Duration delay) override {
    calls.push_back("processed " + std::to_string(frame_time.count()) + " " + std::to_string(delay.count()));
  }
  std::vector<std::string> calls;
};

class FrameLoggerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock_ and wrapped_ exist before task_logger_ and
  // frames_ use them. The id "task12345" shows as "task12", the window is 1 s, and there is no
  // metrics recorder.
  FrameLoggerTest() : task_logger_(wrapped_, "task12345"), frames_(task_logger_, seconds(1), nullptr, clock_) {}

  std::vector<std::string> warnings() const { return wrapped_.messages(Level::warning); }

  test_support::FakeClock clock_;
  RecordingLogger wrapped_;
  Logger task_logger_;
  FrameLogger frames_;
};

// Ten processed packets over 900 ms stay inside the 1-second window. At 1100 ms the window has
// passed, and process() resets it without writing because nothing was dropped or skipped. In the
// next window the drop plus the process call that triggers the flush give "1 out of 2", since the
// packet counts itself before the flush.
TEST_F(FrameLoggerTest, ProcessedPacketsAloneWriteNothingAndTheWindowResetsTheirCount) {
  for (int i = 0; i < 10; ++i) {
    frames_.process(milliseconds(100 * i), milliseconds(5), 0.0);
    clock_.advance(milliseconds(90));
  }
  EXPECT_THAT(warnings(), IsEmpty());
  clock_.advance(milliseconds(200));
  frames_.process(seconds(1), milliseconds(5), 0.0);  // window passed: resets, writes nothing
  EXPECT_THAT(warnings(), IsEmpty());

  // The next window's total counts only its own packets.
  frames_.drop(seconds(2), 0.0);
  clock_.advance(seconds(1));
  frames_.process(seconds(3), milliseconds(5), 0.0);
  EXPECT_THAT(warnings(),
              ElementsAre("[task12 0:00:03] dropped 1 out of 2 packets due to frame drop chance of 0.00%"));
}

// The window flush counts the triggering packet (11 in all) and uses its frame time, 10.5 s. The
// chance is printed as a percentage with two decimals, so 0.125 becomes 12.50%.
TEST_F(FrameLoggerTest, WindowFlushWritesDropsWithTheLatestFrameTime) {
  for (int i = 0; i < 3; ++i) frames_.drop(seconds(i), 0.125);
  for (int i = 0; i < 7; ++i) frames_.process(seconds(3 + i), milliseconds(5), 0.125);
  EXPECT_THAT(warnings(), IsEmpty());
  clock_.advance(seconds(1));
  frames_.process(microseconds(10'500'000), milliseconds(5), 0.125);
  EXPECT_THAT(warnings(),
              ElementsAre("[task12 0:00:10.500000] dropped 3 out of 11 packets due to frame drop chance of 12.50%"));
}

// flush() writes drops before skips, both against the same total of 5 and the latest frame time (5
// s from process). The delay is printed in seconds with three decimals, so 31,250,000 µs becomes
// 31.250s.
TEST_F(FrameLoggerTest, DropsAndSkipsFlushAsTwoWarningsDropFirst) {
  frames_.drop(seconds(1), 0.0);
  frames_.skip(seconds(2), seconds(40), 0.0);
  frames_.drop(seconds(3), 0.0);
  frames_.skip(seconds(4), microseconds(31'250'000), 0.0);  // only the latest delay shows
  frames_.process(seconds(5), milliseconds(1), 0.0);
  EXPECT_THAT(warnings(), IsEmpty());
  frames_.flush();
  EXPECT_THAT(warnings(),
              ElementsAre("[task12 0:00:05] dropped 2 out of 5 packets due to frame drop chance of 0.00%",
                          "[task12 0:00:05] skipped 2 out of 5 packets due to excessive delay of 31.250s"));
  frames_.flush();  // nothing pending
  EXPECT_EQ(warnings().size(), 2u);
}

// Moving from no chance to 0.4 triggers a change flush. The order differs by call: skip counts
// itself and then flushes, so its warning appears at once, while drop flushes first and counts
// afterwards.
TEST_F(FrameLoggerTest, FirstPacketWithAChanceAboveZeroFlushesAtOnce) {
  // A skip counts itself before its change flush.
  frames_.skip(seconds(1), microseconds(30'500'000), 0.4);
  EXPECT_THAT(warnings(),
              ElementsAre("[task12 0:00:01] skipped 1 out of 1 packets due to excessive delay of 30.500s"));

  // A drop flushes what was pending before it (here nothing), then counts itself.
  RecordingLogger wrapped;
  // Built directly over a RecordingLogger, so its lines carry no task prefix.
  FrameLogger frames(wrapped, seconds(1), nullptr, clock_);
  frames.drop(seconds(1), 0.4);
  EXPECT_THAT(wrapped.messages(), IsEmpty());
  frames.flush();
  EXPECT_THAT(wrapped.messages(), ElementsAre("dropped 1 out of 1 packets due to frame drop chance of 40.00%"));
}

TEST_F(FrameLoggerTest, DropWithANewChanceFlushesTheEarlierDropsFirst) {
  // The four drops at 0.30 are flushed with the last one's frame time, 3 s, before the 0.50 drop
  // counts itself. That drop then waits for the explicit flush.
  for (int i = 0; i < 4; ++i) frames_.drop(seconds(i), 0.30);  // first one: change flush of nothing
  frames_.drop(seconds(10), 0.50);
  EXPECT_THAT(warnings(),
              ElementsAre("[task12 0:00:03] dropped 4 out of 4 packets due to frame drop chance of 30.00%"));
  frames_.flush();
  EXPECT_EQ(warnings().back(), "[task12 0:00:10] dropped 1 out of 1 packets due to frame drop chance of 50.00%");
}

// The drop at 0.0 is written by the change flush at 2 s, leaving one warning. The second drop
// starts a new count that the window flush at 3 s writes as "2 out of 2".
TEST_F(FrameLoggerTest, DropAfterAChangeFlushFlushesAgainOnlyOnceTheWindowPassed) {
  frames_.drop(seconds(1), 0.0);
  clock_.advance(seconds(2));
  // The change flush restarts the window, so the time test that follows does
  // not flush this drop.
  frames_.drop(seconds(2), 0.5);
  EXPECT_EQ(warnings().size(), 1u);
  clock_.advance(seconds(1));
  frames_.drop(seconds(3), 0.5);
  EXPECT_EQ(warnings().back(), "[task12 0:00:03] dropped 2 out of 2 packets due to frame drop chance of 50.00%");
}

// The first call only sets the previous chance, and its result is ignored. A change of 0.005 does
// not flush, while 0.02 and larger moves do.
TEST_F(FrameLoggerTest, ChangeToleranceIsOneHundredthFromThePreviousPacket) {
  const struct {
    const char* name;
    double before;
    double after;
    bool flushed;
  } cases[] = {
      {"half_hundredth", 0.200, 0.205, false},
      {"two_hundredths", 0.20, 0.22, true},
      {"down", 0.5, 0.3, true},
      {"same", 0.7, 0.7, false},
  };
  for (const auto& c : cases) {
    RecordingLogger wrapped;
    FrameLogger frames(wrapped, seconds(1), nullptr, clock_);
    frames._flush_if_frame_drop_chance_changed(c.before);
    EXPECT_EQ(frames._flush_if_frame_drop_chance_changed(c.after), c.flushed) << c.name;
  }
}

// Steps of 0.005 stay under the change tolerance all the way to 0.9, so nothing flushes until the
// window passes. The final process() adds one more packet to the total.
TEST_F(FrameLoggerTest, CreepingChanceNeverCausesAChangeFlush) {
  int packets = 0;
  for (double chance = 0.0; chance <= 0.9; chance += 0.005, ++packets) {
    frames_.drop(milliseconds(packets), chance);
  }
  EXPECT_THAT(warnings(), IsEmpty());
  clock_.advance(seconds(1));
  frames_.process(seconds(1), milliseconds(1), 0.9);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], ::testing::HasSubstr("dropped " + std::to_string(packets) + " out of " +
                                                  std::to_string(packets + 1) + " packets"));
}

// Each outcome reaches the recorder exactly once with its raw counts. The collector changes no log
// line: both loggers write the same two warnings, one for the drop and one for the skip.
TEST_F(FrameLoggerTest, ForwardsEveryOutcomeToTheMetricsCollector) {
  RecordingMetrics metrics;
  RecordingLogger with_collector_log, without_collector_log;
  FrameLogger with_collector(with_collector_log, seconds(1), &metrics, clock_);
  FrameLogger without_collector(without_collector_log, seconds(1), nullptr, clock_);
  for (FrameLogger* frames : {&with_collector, &without_collector}) {
    frames->drop(microseconds(10), 0.3);
    frames->skip(microseconds(20), microseconds(7), 0.3);
    frames->process(microseconds(30), microseconds(8), 0.3);
    frames->flush();
  }
  EXPECT_THAT(metrics.calls, ElementsAre("dropped 10", "skipped 20 7", "processed 30 8"));
  EXPECT_EQ(with_collector_log.messages(), without_collector_log.messages());
  EXPECT_EQ(with_collector_log.messages().size(), 2u);
}

}  // namespace
}  // namespace brevanta_protocol
