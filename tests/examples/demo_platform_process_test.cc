// The demo platform as the README's recipe for a real model uses it: with the
// answer check off, an item counts by the protocol (SUCCESS outputs, a call
// the runner closed), whatever the kind; and the platform is done only once a
// runner has connected, also with an empty plan.
#include "examples/demo_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child_process.h"
#include "support/scoped_env.h"

namespace {

namespace api = brevanta::api;
using examples::DemoPlatform;
using runtime::ChildProcess;
using runtime::ExitStatus;
using test_support::ScopedRunnerEnv;

constexpr auto kLong = std::chrono::seconds(60);

// What a hand-made runner sends back for its job, and how it ends the call.
struct Answer {
  api::StatusCode request_status = api::SUCCESS;
  api::StatusCode output_status = api::SUCCESS;
};

// One work stream of a runner made by hand: takes the job the platform hands
// out, sends `answers` (each naming the call's first item), then closes its
// side, or, when `cancel`, cancels the call once the platform has read them.
// A work stream opened on the platform at `port` by a runner made by hand.
struct HandMadeStream {
  explicit HandMadeStream(int port)
      : stub(api::Platform::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))),
        call(stub->ProcessRunnerItems(&context)) {
    api::PostRunnerItemOutputsRequest opening;
    opening.set_runner_id("hand-made");
    opening.mutable_status()->set_code(api::RUNNER_STREAM_START);
    opened = call->Write(opening);
  }

  std::unique_ptr<api::Platform::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse>> call;
  bool opened = false;
};

void serve_one_job(DemoPlatform& platform, int port, const std::vector<Answer>& answers, bool cancel) {
  HandMadeStream stream(port);
  ASSERT_TRUE(stream.opened);
  auto& call = stream.call;
  api::MultiRunnerItemResponse response;
  ASSERT_TRUE(call->Read(&response));
  ASSERT_EQ(response.runner_items_size(), 1);
  const api::RunnerItem item = response.runner_items(0);
  if (item.processing_info().runner_method_type() == api::STREAMING_STREAMING) {
    while (call->Read(&response) && response.status().code() != api::RUNNER_STREAM_END) {
    }
  }
  for (const Answer& answer : answers) {
    api::PostRunnerItemOutputsRequest request;
    request.set_runner_item_id(item.id());
    request.mutable_status()->set_code(answer.request_status);
    auto* output = request.add_runner_item_outputs()->mutable_multi_output_response();
    output->mutable_status()->set_code(answer.output_status);
    output->add_outputs()->mutable_data()->mutable_text()->set_raw("not an echo");
    ASSERT_TRUE(call->Write(request));
  }
  if (cancel) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (platform.answers_received() < static_cast<std::int64_t>(answers.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stream.context.TryCancel();
  } else {
    call->WritesDone();
    while (call->Read(&response)) {
    }
  }
  call->Finish();
}

TEST(DemoPlatformTest, WithTheCheckOffItemsCountByTheProtocol) {
  const Answer ok;
  const Answer failed_output{api::SUCCESS, api::FAILURE};
  const Answer failed_request{api::RUNNER_PROCESSING_FAILED, api::FAILURE};
  const struct {
    const char* name;
    int predict, generate, stream;
    std::vector<Answer> answers;
    bool cancel;
    std::int64_t answered, failed;
  } rows[] = {
      {"predict", 1, 0, 0, {ok}, false, 1, 0},
      {"predict with a failure output", 1, 0, 0, {failed_output}, false, 0, 1},
      {"generate of any length", 0, 1, 0, {ok, ok, ok, ok, ok}, false, 1, 0},
      {"generate with a failed output", 0, 1, 0, {ok, failed_output}, false, 0, 1},
      {"generate that failed", 0, 1, 0, {failed_request}, false, 0, 1},
      {"generate whose call was cancelled", 0, 1, 0, {ok, ok}, true, 0, 1},
      {"stream", 0, 0, 1, {ok, ok, ok}, false, 3, 0},
      {"stream answering two of three items", 0, 0, 1, {ok, ok}, false, 2, 1},
      {"stream whose call was cancelled", 0, 0, 1, {ok, ok, ok}, true, 0, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DemoPlatform::Plan plan;
    plan.predict = row.predict;
    plan.generate = row.generate;
    plan.stream = row.stream;
    plan.check = false;
    DemoPlatform platform(plan);
    const int port = platform.start();
    serve_one_job(platform, port, row.answers, row.cancel);
    const bool all_answered = platform.wait_all_done(kLong);
    const DemoPlatform::Summary summary = platform.summary();
    EXPECT_EQ(summary.answered, row.answered);
    EXPECT_EQ(summary.failed, row.failed);
    EXPECT_TRUE(all_answered);
  }
}

// With an empty plan the platform is not done before a runner has opened a
// work stream (so that a SIGTERM then finds the runner past its start-up);
// a shutdown ends the wait.
TEST(DemoPlatformTest, AnEmptyPlanIsDoneOnceARunnerHasConnected) {
  DemoPlatform platform(DemoPlatform::Plan{});
  const int port = platform.start();
  EXPECT_FALSE(platform.wait_all_done(std::chrono::seconds(0)));

  HandMadeStream stream(port);
  ASSERT_TRUE(stream.opened);
  EXPECT_TRUE(platform.wait_all_done(kLong));
  stream.call->WritesDone();
  stream.call->Finish();

  DemoPlatform unvisited(DemoPlatform::Plan{});
  unvisited.start();
  unvisited.shutdown();
  EXPECT_FALSE(unvisited.wait_all_done(kLong));
}

// The README's recipe: the echo runner (standing in for any model) against
// the platform with the check off, every kind of item. Every item counts as
// answered, and the shown answers include each kind.
TEST(DemoPlatformTest, TheRecipeForARealModelAnswersEveryKindOfItem) {
  DemoPlatform::Plan plan;
  plan.predict = 5;
  plan.generate = 2;
  plan.stream = 1;
  plan.check = false;
  plan.show_answers = 2;
  DemoPlatform platform(plan);
  const int port = platform.start();
  ScopedRunnerEnv env("http://127.0.0.1:" + std::to_string(port));
  runtime::SpawnOptions options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  ChildProcess runner = ChildProcess::spawn({BREVANTA_ECHO_RUNNER, "--runner-id", "demo-runner", "--nodepool-id",
                                             "demo-nodepool", "--compute-cluster-id", "demo-cluster",
                                             "--health-port", "none"},
                                            options);
  ASSERT_TRUE(platform.wait_all_done(kLong));
  const DemoPlatform::Summary summary = platform.summary();
  EXPECT_EQ(summary.sent, 10);
  EXPECT_EQ(summary.answered, 10);
  EXPECT_EQ(summary.failed, 0);
  int generate_lines = 0;
  int stream_lines = 0;
  for (const std::string& line : platform.shown_answers()) {
    generate_lines += line.rfind("generate-", 0) == 0 ? 1 : 0;
    stream_lines += line.rfind("stream-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(platform.shown_answers().size(), 6u);
  EXPECT_EQ(generate_lines, 2);
  EXPECT_EQ(stream_lines, 2);

  runner.terminate();
  const std::optional<ExitStatus> status = runner.wait(kLong);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(0));
}

}  // namespace
