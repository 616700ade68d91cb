/*
 * Tests MetricsUploader, which runs a thread that waits one upload interval, pops a
 * MetricsCollector window, logs it at debug level through the task Logger, and posts it to the
 * platform. Each post carries the client's key and a deadline. FakeStopWaiter in gated mode holds
 * each wait until the test releases it, and FakePlatform records each call, so attempt(n) steps
 * the loop one iteration at a time. stop() ends the wait and makes one final attempt, and a
 * stopped uploader refuses to start again. Failures are logged with the key masked, and the loop
 * goes on to the next interval.
 */
#include "brevanta_protocol/utils/auto_annotation_task/metrics_uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "brevanta/api/status.pb.h"
#include "brevanta_protocol/utils/auto_annotation_task/logger.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/fake_stop_waiter.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::Level;
using brevanta::testing::FakePlatform;
using brevanta::testing::UnaryCall;
using runtime::Duration;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::FakeClock;
using test_support::FakeStopWaiter;
using ::testing::HasSubstr;
using ::testing::Not;

// Used both as the client key and inside failure texts, so tests can check that it never appears
// in a captured line.
constexpr const char* kPat = "pat-metrics-s3cr3t";

// An uploader whose waits the test releases one by one, logging through the
// task's Logger over the process logger (captured, exception texts included).
struct Fixture {
  Fixture() { rebuild(seconds(5)); }

  // The old uploader is destroyed before the new one is made, so two uploaders never run at once
  // over the same collector and waiter.
  void rebuild(Duration interval) {
    uploader.reset();
    uploader = std::make_unique<MetricsUploader>(collector, client, "input-1", "task-abcdef-1", "mv-1", interval,
                                                 task_logger,
                                                 MetricsUploader::Options{.call_timeout = seconds(30),
                                                                          .waiter = waits.waiter()});
  }

  // Lets the n-th wait end and waits for the n-th call to be recorded.
  void attempt(size_t n) {
    // Waiting for n waits shows the loop has reached its n-th wait. Releasing it lets the n-th
    // upload run, and the helper then blocks until that call is recorded.
    ASSERT_TRUE(waits.wait_for_waits(n));
    waits.release();
    ASSERT_TRUE(fake.wait_for_metrics_calls(n));
  }

  bool logged(Level level, const std::string& text) const {
    for (const auto& line : capture.lines()) {
      if (line.level == level && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  bool any_line_contains(const std::string& text) const {
    for (const auto& line : capture.lines()) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Capturing at debug level is needed to see the per-window metrics line. Members are destroyed
  // in reverse order, so uploader, declared last, and its thread go before everything it uses.
  brevanta::logging::testing::LogCapture capture{Level::debug};
  FakePlatform fake;
  FakeClock clock;
  FakeStopWaiter waits{clock, FakeStopWaiter::Mode::kGated};
  brevanta::BaseClient client{"user-1", "app-1", fake.base_url(), kPat, ""};
  Logger task_logger{brevanta::logging::logger(), "task-abcdef-1"};
  std::atomic<int> pending{2};
  // The in-progress size is fixed at 1, and the queue size follows pending.
  MetricsCollector collector{UploadQueueSizes{[this] { return pending.load(); }, [] { return 1; }}, clock};
  std::unique_ptr<MetricsUploader> uploader;
};

TEST(MetricsUploader, PostsEachWindowWithAuthAndADeadline) {
  Fixture f;
  f.uploader->start();
  f.uploader->start();  // a second start changes nothing
  f.collector.record_frame_processed(milliseconds(2500), milliseconds(0));
  f.collector.record_annotations_failed(3, milliseconds(400));
  f.collector.record_batch_dropped(2);
  f.attempt(1);

  const auto calls = f.fake.metrics_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.metadata.find("authorization")->second, std::string("Key ") + kPat);
  ASSERT_TRUE(call.deadline.has_value());
  EXPECT_EQ(call.request.user_app_id().user_id(), "user-1");
  EXPECT_EQ(call.request.user_app_id().app_id(), "app-1");
  ASSERT_EQ(call.request.runner_replica_task_metrics_size(), 1);
  const api::RunnerReplicaTaskMetrics& m = call.request.runner_replica_task_metrics(0);
  EXPECT_EQ(m.task_id(), "task-abcdef-1");
  EXPECT_EQ(m.frames_processed(), 1u);
  // Sent as 5: the 3 failed annotations plus the 2 from the dropped batch. The log line below
  // still shows them separately.
  EXPECT_EQ(m.annotations_failed(), 5u);  // failed + discarded
  EXPECT_EQ(m.upload_queue_size(), 2u);
  // Frame time goes out in milliseconds (2500) and latency as a duration (400 ms is 400,000,000
  // nanos). The window spans the 5-second interval.
  EXPECT_EQ(m.start_frame_time().value(), 2500u);
  EXPECT_EQ(m.last_upload_latency().nanos(), 400000000);
  EXPECT_TRUE(m.has_start_time() && m.has_end_time());
  EXPECT_EQ(m.end_time().seconds() - m.start_time().seconds(), 5);
  // Durations are logged in seconds with three decimals, and the chance as a percentage.
  EXPECT_TRUE(f.logged(Level::debug,
                       "[task-a 0:00:02.500000] task metrics: frames_processed=1, frames_dropped=0, "
                       "frames_skipped=0, annotations_uploaded=0, annotations_failed=3, annotations_dropped=2, "
                       "avg_upload_latency=0.400s, max_upload_latency=0.400s, last_upload_latency=0.400s, "
                       "avg_stream_delay=0.000s, max_stream_delay=0.000s, last_stream_delay=0.000s, "
                       "upload_in_progress_size=1, upload_queue_size=2, current_frame_drop_chance=0.00%"));

  // An empty window: timing items and unset fields left out.
  f.attempt(2);
  // A window with no events leaves frame times and timing statistics unset in the request and
  // omits them from the log line, yet it still starts where the previous window ended.
  const api::RunnerReplicaTaskMetrics empty = f.fake.metrics_calls()[1].request.runner_replica_task_metrics(0);
  EXPECT_FALSE(empty.has_start_frame_time() || empty.has_end_frame_time() || empty.has_avg_upload_latency() ||
               empty.has_last_stream_delay());
  EXPECT_TRUE(empty.has_start_time());
  EXPECT_EQ(empty.start_time().seconds(), m.end_time().seconds());
  EXPECT_TRUE(f.logged(Level::debug,
                       "[task-a] task metrics: frames_processed=0, frames_dropped=0, frames_skipped=0, "
                       "annotations_uploaded=0, annotations_failed=0, annotations_dropped=0, "
                       "upload_in_progress_size=1, upload_queue_size=2, current_frame_drop_chance=0.00%"));

  // Stop: leaves the wait, one final attempt, and the thread ends.
  f.uploader->stop(true);
  EXPECT_TRUE(f.fake.wait_for_metrics_calls(3));
  EXPECT_EQ(f.fake.metrics_calls().size(), 3u);
}

TEST(MetricsUploader, FailuresAreLoggedWithoutCredentialsAndTheNextIntervalTriesAgain) {
  Fixture f;
  std::atomic<int> handled{0};
  // Call 1 fails at the transport level, call 2 succeeds in transport but returns a FAILURE
  // status, and later calls succeed. Both failure texts embed the key.
  f.fake.set_metrics_handler([&](UnaryCall&, const api::PostRunnerReplicaTaskMetricsRequest&,
                                 api::PostRunnerReplicaTaskMetricsResponse* response) {
    switch (++handled) {
      case 1:
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string("rejected key ") + kPat);
      case 2:
        response->mutable_status()->set_code(api::FAILURE);
        response->mutable_status()->set_description(std::string("bad window for ") + kPat);
        return grpc::Status::OK;
      default:
        response->mutable_status()->set_code(api::SUCCESS);
        return grpc::Status::OK;
    }
  });
  f.uploader->start();
  f.collector.record_frame_dropped(seconds(1));
  f.attempt(1);
  // The error line may be written after the call is recorded, so the test waits for it up to 30 s.
  ASSERT_TRUE(f.capture.wait_until(
      [](const auto& lines) {
        for (const auto& l : lines) {
          if (l.message.find("Failed to upload task metrics") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(f.logged(Level::error, "Failed to upload task metrics"));
  // Transport failures are logged at error with the numeric gRPC code (14 for UNAVAILABLE) and the
  // key masked. A FAILURE status is logged at warning.
  EXPECT_TRUE(f.logged(Level::error, "gRPC status 14: rejected key ***"));

  f.attempt(2);
  // Reaching the third wait means the second attempt, including its logging, is finished.
  ASSERT_TRUE(f.waits.wait_for_waits(3));  // the second attempt is over
  EXPECT_TRUE(f.logged(Level::warning, "Failed to upload task metrics: code: FAILURE"));

  f.attempt(3);
  // The failed window is lost; the next one follows it without a gap.
  const auto calls = f.fake.metrics_calls();
  // A failed window is not resent: the second call carries none of the first call's dropped frame.
  EXPECT_EQ(calls[0].request.runner_replica_task_metrics(0).frames_dropped(), 1u);
  EXPECT_EQ(calls[1].request.runner_replica_task_metrics(0).frames_dropped(), 0u);
  EXPECT_EQ(calls[1].request.runner_replica_task_metrics(0).start_time().seconds(),
            calls[0].request.runner_replica_task_metrics(0).end_time().seconds());
  f.uploader->stop(true);
  EXPECT_FALSE(f.any_line_contains(kPat));
}

TEST(MetricsUploader, StartAfterStopIsRefused) {
  Fixture f;
  // Because it was never started, the first start afterwards is refused with a debug line and
  // never waits.
  f.uploader->stop(true);  // never started: only the stop request
  f.uploader->start();
  EXPECT_TRUE(f.logged(Level::debug, "was stopped; not starting it again"));
  EXPECT_TRUE(f.waits.timeouts().empty());

  f.rebuild(seconds(5));
  f.uploader->start();
  ASSERT_TRUE(f.waits.wait_for_waits(1));
  // stop(false) returns at once, and the thread still makes its final attempt. The later
  // stop(true) and start then add no call and no wait.
  f.uploader->stop(false);  // returns at once; the final attempt follows
  ASSERT_TRUE(f.fake.wait_for_metrics_calls(1));
  f.uploader->stop(true);
  f.uploader->start();
  f.uploader->stop(true);
  EXPECT_EQ(f.fake.metrics_calls().size(), 1u);
  EXPECT_EQ(f.waits.timeouts().size(), 1u);
}

TEST(MetricsUploader, IntervalFloorAndAHangingCallBoundedByTheStopTimeout) {
  Fixture f;
  // A zero interval is replaced by kMinUploadInterval with a warning, and the first wait uses that
  // floor.
  f.rebuild(Duration::zero());
  EXPECT_EQ(f.uploader->upload_interval(), MetricsUploader::kMinUploadInterval);
  EXPECT_TRUE(f.logged(Level::warning, "upload_interval must be greater than 0"));

  // This handler blocks until the call is cancelled, so the final upload hangs.
  f.fake.set_metrics_handler([](UnaryCall& call, const api::PostRunnerReplicaTaskMetricsRequest&,
                                api::PostRunnerReplicaTaskMetricsResponse*) {
    call.wait_cancelled();
    return grpc::Status::CANCELLED;
  });
  f.uploader->start();
  ASSERT_TRUE(f.waits.wait_for_waits(1));
  EXPECT_EQ(f.waits.timeouts()[0], MetricsUploader::kMinUploadInterval);
  // stop(true) with a 50 ms limit returns once the limit passes, even though the final call is
  // still in flight.
  f.uploader->stop(true, milliseconds(50));  // the final call hangs: returns after the time-out
  ASSERT_TRUE(f.fake.wait_for_metrics_calls(1));
  f.uploader.reset();  // cancels the call in flight and joins the thread
}

}  // namespace
}  // namespace brevanta_protocol
