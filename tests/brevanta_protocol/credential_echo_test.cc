// A platform that echoes the runner's credential back (in a work stream's
// status, its metadata, a gRPC error's details and the control connection's
// error) and sends a task's secrets: no log line and no error text that leaves
// `start()` holds any of them. Run with EXTRA_LOGS=true (the test's CMake
// entry sets it), so the per-message debug lines that print whole requests
// and responses are written too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/stream_call.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/task_concepts.h"
#include "support/test_runner.h"
#include "support/video_task_support.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr const char* kPat = "pat7Q2xSECRETkey99";
constexpr const char* kTaskSecret = "task-authz-Zq81";
constexpr const char* kUrlPassword = "vidPassW0rd";
constexpr const char* kUrlQuery = "sig=vidSig4242";

// What the platform received as the credential ("Key <pat>").
std::string echoed(const StreamHandle& s) { return s.metadata_value("authorization").value_or("<none>"); }

TEST(CredentialEchoTest, NoLogLineOrErrorHoldsAnEchoedCredentialOrATaskSecret) {
  ASSERT_TRUE(EXTRA_LOGS) << "run with EXTRA_LOGS=true (as ctest does)";
  LogCapture capture;
  FakePlatform platform;

  // The control connection fails with the credential in its error.
  platform.enqueue_control_script([](StreamHandle& s) {
    s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "control rejected " + echoed(s)));
  });
  // A status that echoes it in its description and details, with metadata
  // that echoes it, and an item carrying a task's secrets.
  platform.enqueue_work_script([&](StreamHandle& s) {
    capture.wait_for("Control connection gRPC error");  // the control error comes first
    s.send_initial_metadata({{"req_id", "req-" + echoed(s)}, {"tracing-span-info", echoed(s)}});
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::FAILURE);
    response.mutable_status()->set_description("invalid key " + echoed(s) + " for user");
    response.mutable_status()->set_details("upstream said " + echoed(s));
    auto* item = response.add_runner_items();
    item->set_id("item-" + echoed(s));
    auto* task = item->mutable_auto_annotation_request();
    task->set_authorization_value(kTaskSecret);
    task->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
        std::string("https://user:") + kUrlPassword + "@videos.example/v.mp4?" + kUrlQuery);
    item->set_description(std::string("echo of ") + kTaskSecret);
    s.write(response);
    s.wait_cancelled(kWait);
  });
  // The work stream then ends with an error that echoes it: not recoverable,
  // so it ends `start()`.
  platform.enqueue_work_script([](StreamHandle& s) {
    s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "upstream rejected authorization: " + echoed(s)));
  });

  BaseRunnerOptions options = test_support::test_runner_options();
  options.base_url = platform.base_url();
  options.pat = kPat;
  options.num_parallel_polls = 1;
  options.timing.time_before_retry = 10ms;
  options.timing.control_error_pause = 1h;  // only the stop ends it
  test_support::TestRunner runner(std::move(options));
  auto started = std::async(std::launch::async, [&runner] { runner.start(); });
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready) << "start() did not end";
  std::string error;
  try {
    started.get();
  } catch (const GrpcCallError& e) {
    error = e.what();
  }
  runner.stop();

  // The error that left start() names the cause, with the credential masked.
  EXPECT_THAT(error, HasSubstr("upstream rejected authorization: Key ***"));
  // Each echo was logged, masked.
  EXPECT_TRUE(capture.contains("Runner got work that didn't have a SUCCESS"));
  EXPECT_TRUE(capture.contains("invalid key Key *** for user"));
  EXPECT_TRUE(capture.contains("control rejected Key ***"));
  EXPECT_TRUE(capture.contains("Encountered a non-recoverable gRPC error"));
  EXPECT_TRUE(capture.contains("req_id=req-Key ***"));
  EXPECT_TRUE(capture.contains("Got multi_runner_item_response"));
  EXPECT_TRUE(capture.contains("authorization_value: \"<redacted>\""));
  EXPECT_TRUE(capture.contains("https://***@videos.example/v.mp4?***"));
  for (const auto& line : capture.lines()) {
    for (const char* secret : {kPat, kTaskSecret, kUrlPassword, kUrlQuery}) {
      EXPECT_THAT(line.line, Not(HasSubstr(secret)));
    }
  }
  EXPECT_THAT(error, Not(HasSubstr(kPat)));
}

// A task item that echoes the runner's credential in a concept id (whose
// polygon the task refuses, so that the error quoting the id is logged with
// its trace) and whose description quotes the task's own secrets: the
// per-message dump, the failure's log line and trace, and the failure sent
// back hold none of them.
TEST(CredentialEchoTest, NoLogLineOrFailureHoldsACredentialEchoedInATasksFields) {
  ASSERT_TRUE(EXTRA_LOGS) << "run with EXTRA_LOGS=true (as ctest does)";
  constexpr const char* kKey = "taskKeyQ7x2";
  LogCapture capture;
  std::optional<api::Status> failure;  // the answer the script read; outlives the platform's threads
  FakePlatform platform;
  platform.enqueue_work_script([&](StreamHandle& s) {
    const std::string url = std::string("https://user:") + kUrlPassword + "@videos.example/v.mp4?" + kUrlQuery;
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::SUCCESS);
    auto* item = response.add_runner_items();
    item->set_id("task-t9-1");
    item->set_description(std::string("pw=") + kUrlPassword + " " + kUrlQuery + " key=" + kKey);
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    auto* request = item->mutable_auto_annotation_request();
    *request = test_support::video_task_request(url, "t9", kKey);
    *request->mutable_task()->mutable_concepts(0) = test_support::task_concept(
        {.id = "cid-" + echoed(s),
         .polygon = {{0.1f, 0.1f}, {std::numeric_limits<float>::quiet_NaN(), 0.5f}, {0.9f, 0.9f}}});
    s.write(response);
    for (auto next = s.read(kWait); next; next = s.read(kWait)) {
      if (next->runner_item_outputs_size() == 1) {
        failure = next->status();
        break;
      }
    }
    s.wait_for_client_done(kWait);
  });

  BaseRunnerOptions options = test_support::test_runner_options();
  options.base_url = platform.base_url();
  options.pat = kPat;
  options.num_parallel_polls = 1;
  test_support::TestRunner runner(std::move(options));
  auto started = std::async(std::launch::async, [&runner] { runner.start(); });
  ASSERT_TRUE(capture.wait_for("Failed to process with runner", kWait));
  ASSERT_TRUE(platform.work_streams().front()->wait_done(kWait));
  runner.stop();
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready) << "start() did not end";

  EXPECT_TRUE(capture.contains("Got multi_runner_item_response"));
  EXPECT_TRUE(capture.contains("ValueError: Polygon of task concept 'cid-Key ***' has a point"));
  ASSERT_TRUE(failure.has_value()) << "the item was not answered";
  EXPECT_EQ(failure->code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_THAT(failure->details(), HasSubstr("cid-Key ***"));
  for (const char* secret : {kPat, kKey, kUrlPassword, kUrlQuery}) {
    for (const auto& line : capture.lines()) EXPECT_THAT(line.line, Not(HasSubstr(secret)));
    EXPECT_THAT(failure->ShortDebugString(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace brevanta_protocol
