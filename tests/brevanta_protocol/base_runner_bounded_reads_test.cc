// The bounded readers of a work stream: the next message and the initial
// metadata, awaited on the call with a budget counted on the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "brevanta_protocol/stream_cycle.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol::detail {
namespace {

namespace api = brevanta::api;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class BoundedReadsTest : public ::testing::Test {
 protected:
  BoundedReadsTest() {
    auto options = test_support::test_runner_options();
    options.base_url = platform.base_url();
    options.timing.clock = &clock;
    options.timing.stream_read_slice = 10ms;
    options.timing.stream_read_grace = 10ms;
    runner = std::make_unique<test_support::TestRunner>(options);
    cycle_ = std::make_unique<StreamCycle>(*runner, worker);
    cycle_->loop_st = clock.wall_now();
  }

  std::shared_ptr<StreamCall> open() {
    auto queue = std::make_shared<SendQueue>();
    queue->put(api::PostRunnerItemOutputsRequest());
    queues.push_back(queue);
    calls.push_back(StreamCall::open(runner->stub.load(), queue, StreamCallOptions{}));
    return calls.back();
  }

  // Every call is over before the platform and the readers go.
  ~BoundedReadsTest() override {
    for (auto& queue : queues) queue->put(END_OF_QUEUE);
    for (auto& call : calls) {
      call->cancel();
      EXPECT_TRUE(call->wait_over(kWait));
    }
  }

  LogCapture capture;
  FakePlatform platform;
  test_support::FakeClock clock;
  std::unique_ptr<test_support::TestRunner> runner;
  WorkerState worker{true};
  std::unique_ptr<StreamCycle> cycle_;
  StreamCycle& cycle() { return *cycle_; }
  std::vector<std::shared_ptr<SendQueue>> queues;
  std::vector<std::shared_ptr<StreamCall>> calls;
};

TEST_F(BoundedReadsTest, MetadataGivesTheRequestIdAndSpanOrASubstituteId) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::optional<std::string> req_id;  // nullopt: the "unset-rpc-" form
    std::optional<std::string> span;
  };
  const std::vector<Case> cases = {
      {"both", {{"req_id", "r1"}, {"tracing-span-info", "s1"}, {"other", "x"}}, "r1", "s1"},
      {"later pair wins", {{"req_id", "r1"}, {"req_id", "r2"}}, "r2", std::nullopt},
      {"no request id", {{"tracing-span-info", "s1"}}, std::nullopt, "s1"},
      {"empty request id", {{"req_id", ""}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.enqueue_work_script([&c](StreamHandle& s) {
      s.send_initial_metadata(c.metadata);
      s.wait_for_client_done(kWait);
    });
    auto call = open();
    const RequestIds ids = cycle().check_for_metadata(call, 1000);
    ASSERT_TRUE(ids.first);
    if (c.req_id) {
      EXPECT_EQ(*ids.first, *c.req_id);
    } else {
      EXPECT_TRUE(std::regex_match(*ids.first, std::regex("unset-rpc-[0-9a-f]{32}"))) << *ids.first;
    }
    EXPECT_EQ(ids.second, c.span);
  }
}

TEST_F(BoundedReadsTest, AMessageWithinTheBudgetIsReturnedAfterManySlices) {
  platform.enqueue_work_script([](StreamHandle& s) {
    s.wait_for_requests(1, kWait);
    std::this_thread::sleep_for(100ms);  // several slices of 10 ms
    api::MultiRunnerItemResponse response;
    response.add_runner_items()->set_id("late");
    s.write(response);
    s.wait_for_client_done(kWait);
  });
  auto call = open();
  auto message = cycle()._get_next_with_timeout(call, 0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->runner_items(0).id(), "late");
  EXPECT_FALSE(capture.contains("Timed out"));
}

TEST_F(BoundedReadsTest, AUsedUpBudgetTimesOutAndTheNextReadRunsOnANewReader) {
  auto held = open();
  // The platform picks a stream's script when its opening request arrives:
  // the held call must have its own before the next one is queued.
  ASSERT_TRUE(platform.wait_for_work_streams(1, kWait));
  clock.advance(std::chrono::seconds(REQUEST_STREAM_TOTAL_TIMEOUT));  // exactly the budget: not within it
  runtime::ThreadPoolExecutor* const before = &worker.executor();
  try {
    cycle()._get_next_with_timeout(held, 3);
    FAIL() << "no time-out";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(), "Timed out after 1845.0 seconds waiting for a message from gRPC stream.");
  }
  EXPECT_TRUE(capture.contains("Timed out getting message after 1845.0s. Stream active: True."));
  EXPECT_NE(&worker.executor(), before);

  // The old reader is still blocked in the held call; metadata of another
  // call is read on the new one.
  platform.enqueue_work_script([](StreamHandle& s) {
    s.send_initial_metadata({{"req_id", "fresh"}});
    s.wait_for_client_done(kWait);
  });
  cycle().loop_st = clock.wall_now();
  EXPECT_EQ(cycle().check_for_metadata(open(), 3).first, "fresh");
  held->cancel();
}

// A call that has ended gives its own end, however short the waits: never a
// read time-out, which would turn the platform's error into a silent retry.
TEST_F(BoundedReadsTest, AnEndedCallGivesItsStatusAndNeverATimeOut) {
  auto options = test_support::test_runner_options();
  options.base_url = platform.base_url();
  options.timing.clock = &clock;
  options.timing.stream_read_slice = 0ms;
  options.timing.stream_read_grace = 0ms;
  test_support::TestRunner quick_runner(options);
  WorkerState quick_worker{true};
  StreamCycle quick(quick_runner, quick_worker);
  quick.loop_st = clock.wall_now();
  platform.enqueue_work_script([](StreamHandle& s) {
    s.wait_for_requests(1, kWait);
    s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "bug"));
  });
  auto call = open();
  ASSERT_TRUE(call->wait_over(kWait));
  try {
    quick._get_next_with_timeout(call, 0);
    FAIL() << "no error";
  } catch (const GrpcCallError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::INTERNAL);
  }
  EXPECT_FALSE(capture.contains("Timed out"));
}

TEST_F(BoundedReadsTest, AShutDownReaderFailsTheMessageReadAndEmptiesTheMetadata) {
  auto call = open();
  worker.shutdown_executor();
  EXPECT_THROW(cycle()._get_next_with_timeout(call, 3), runtime::RuntimeError);
  EXPECT_TRUE(capture.contains("RuntimeError getting next message: cannot schedule new futures after"));
  const RequestIds ids = cycle().check_for_metadata(call, 3);
  EXPECT_FALSE(ids.first);
  EXPECT_FALSE(ids.second);
  EXPECT_TRUE(capture.contains("RuntimeError getting initial metadata: cannot schedule new futures after"));
  call->cancel();
}

}  // namespace
}  // namespace brevanta_protocol::detail
