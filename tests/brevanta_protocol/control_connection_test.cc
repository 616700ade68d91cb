// The control connection against the fake platform: what it sends, how it
// reconnects, which notices reach the abort callback, and how a stop ends it.
#include "brevanta_protocol/control_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "runtime/future.h"
#include "runtime/thread_pool_executor.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

using brevanta::api::MultiRunnerItemResponse;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using test_support::FakeStubFactory;
using test_support::TestRunner;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr auto kLong = std::chrono::seconds(30);

// A runner on the fake platform whose pauses are short between passes and
// an hour after a failure or without a stub, so only a stop can end those.
BaseRunnerOptions options_for(const FakePlatform& platform, FakeStubFactory* factory = nullptr) {
  BaseRunnerOptions options = test_support::test_runner_options(factory);
  options.base_url = platform.base_url();
  options.timing.control_pass_pause = std::chrono::milliseconds(10);
  options.timing.control_error_pause = std::chrono::hours(1);
  options.timing.control_no_stub_pause = std::chrono::hours(1);
  return options;
}

// Runs the control connection on a pool thread; `stop_and_join` stops the
// runner and waits (bounded) for the thread to end.
class ControlThread {
 public:
  explicit ControlThread(BaseRunner& runner) : runner_(runner) {
    done_ = pool_.submit([&runner] { _start_control_connection(runner); });
  }
  ~ControlThread() { stop_and_join(); }
  bool stop_and_join() {
    runner_.stop();
    return done_.wait(kLong);
  }

 private:
  BaseRunner& runner_;
  runtime::ThreadPoolExecutor pool_{1, "control-test"};
  runtime::Future<void> done_;
};

MultiRunnerItemResponse notice(std::vector<std::pair<std::string, brevanta::api::StatusCode>> items,
                               brevanta::api::StatusCode status = brevanta::api::SUCCESS) {
  MultiRunnerItemResponse response;
  response.mutable_status()->set_code(status);
  for (const auto& [id, code] : items) {
    auto* item = response.add_runner_items();
    item->set_id(id);
    item->mutable_processing_info()->mutable_status()->set_code(code);
  }
  return response;
}

TEST(ControlConnectionTest, OpensReconnectsAfterTheStreamEndsAndStopsOnCancellation) {
  FakePlatform platform;
  platform.enqueue_control_script([](StreamHandle& stream) { stream.finish(); });
  TestRunner runner(options_for(platform));
  LogCapture logs;
  ControlThread control(runner);

  auto streams = platform.wait_for_control_streams(2, kLong);
  ASSERT_TRUE(streams);
  const StreamHandle& first = *(*streams)[0];
  const StreamHandle& second = *(*streams)[1];
  ASSERT_TRUE((*streams)[0]->wait_for_client_done(kLong));
  EXPECT_TRUE(first.client_half_closed());  // the request side was closed, not cancelled

  for (const StreamHandle* stream : {&first, &second}) {
    const auto& opening = stream->opening();
    EXPECT_EQ(opening.runner_id(), "control-runner-1");
    EXPECT_EQ(opening.runner_replica_id(), runner.runner_replica_id);
    EXPECT_EQ(opening.nodepool_id(), "pool-1");
    EXPECT_EQ(opening.compute_cluster_id(), "cluster-1");
    EXPECT_EQ(opening.user_app_id().user_id(), "user-1");
    EXPECT_EQ(opening.status().code(), brevanta::api::RUNNER_STREAM_START);
    EXPECT_EQ(opening.status().description(), "Control connection");
    EXPECT_TRUE(opening.runner_item_id().empty());
    EXPECT_EQ(opening.runner_item_outputs_size(), 0);
    EXPECT_THAT(stream->metadata_value("x-request-id").value_or(""), MatchesRegex("runner-control-[0-9a-f]{32}"));
    EXPECT_EQ(stream->metadata_value("authorization"), "Key test-pat-not-a-secret");
    EXPECT_FALSE(stream->deadline().has_value());
  }
  EXPECT_NE(first.metadata_value("x-request-id"), second.metadata_value("x-request-id"));
  EXPECT_EQ(first.requests().size(), 1u);  // only the opening request, ever

  // The second stream is held open; a stop cancels it and ends the thread
  // although the pause after a failure is an hour.
  ASSERT_TRUE(control.stop_and_join());
  EXPECT_TRUE((*streams)[1]->wait_cancelled(kLong));
  const std::vector<std::string> messages = logs.messages();
  EXPECT_THAT(messages, ::testing::Contains("Control connection stream ended, reconnecting..."));
  // The call the stop cancelled ends quietly: the info line only.
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains(::testing::StartsWith("Control connection gRPC error"))));
  EXPECT_EQ(messages.back(), "Control connection stopped");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.line.find("test-pat-not-a-secret"), std::string::npos);
}

TEST(ControlConnectionTest, AStreamThePlatformEndsWithAnErrorIsAWarningOutsideAStop) {
  FakePlatform platform;
  platform.enqueue_control_script(
      [](StreamHandle& stream) { stream.finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")); });
  TestRunner runner(options_for(platform));
  LogCapture logs;
  ControlThread control(runner);
  EXPECT_TRUE(logs.wait_for("Control connection gRPC error, reconnecting in 5s..."));
  ASSERT_TRUE(control.stop_and_join());
  EXPECT_TRUE(logs.contains("Control connection stopped"));
}

TEST(ControlConnectionTest, OnlyASingleCancelledItemReachesTheAbortCallback) {
  // Fresh in every repetition: the registry skips an id it aborted before.
  static int run = 0;
  const std::string item = "item-9-" + std::to_string(run++);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> aborted;  // guarded by mu
  register_item_abort_callback([&](const std::string& id) {
    std::lock_guard lock(mu);
    aborted.push_back(id);
    cv.notify_all();
  });
  FakePlatform platform;
  platform.enqueue_control_script([item](StreamHandle& stream) {
    using brevanta::api::RUNNER_ITEM_CANCELLED;
    stream.write(notice({{"two-a", RUNNER_ITEM_CANCELLED}, {"two-b", RUNNER_ITEM_CANCELLED}}));
    stream.write(notice({{"other-code", brevanta::api::SUCCESS}}));
    stream.write(notice({}, brevanta::api::RUNNER_STREAM_END));
    stream.write(notice({{item, RUNNER_ITEM_CANCELLED}}, brevanta::api::CONN_DOES_NOT_EXIST));
    stream.write(notice({{"", RUNNER_ITEM_CANCELLED}}));
    stream.wait_for_client_done();
  });
  TestRunner runner(options_for(platform));
  LogCapture logs;
  {
    ControlThread control(runner);
    ASSERT_TRUE(logs.wait_until([](const auto& lines) {
      for (const auto& line : lines) {
        if (line.message == "Cancellation received on control connection for item_id: ") return true;
      }
      return false;
    }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLong, [&] { return !aborted.empty(); }));
    lock.unlock();
    ASSERT_TRUE(control.stop_and_join());
  }
  EXPECT_EQ(logs.count("Cancellation received on control connection for item_id: "), 2u);
  EXPECT_TRUE(logs.contains("Cancellation received on control connection for item_id: " + item));
  register_item_abort_callback({});  // it refers to this test's locals
  std::lock_guard lock(mu);
  EXPECT_THAT(aborted, ElementsAre(item));
}

TEST(ControlConnectionTest, WithoutAStubWaitsQuietlyUntilStopped) {
  FakePlatform platform;
  FakeStubFactory factory;
  factory.set_mode(FakeStubFactory::Mode::kReturnNull);
  TestRunner runner(options_for(platform, &factory));
  ASSERT_EQ(runner.stub.load(), nullptr);
  LogCapture logs;
  ControlThread control(runner);
  ASSERT_TRUE(logs.wait_until([](const auto& lines) { return !lines.empty(); }));
  ASSERT_TRUE(control.stop_and_join());
  EXPECT_TRUE(platform.control_streams().empty());
  // (The stop's own line may come before or after the thread's last one.)
  EXPECT_THAT(logs.messages(),
              ::testing::UnorderedElementsAre("Starting control connection with runner_id: control-runner-1",
                                              "Stopping runner...", "Control connection stopped"));
}

}  // namespace
}  // namespace brevanta_protocol
