// A platform that stops reading a streaming item's outputs: the runner's
// queue of unsent requests stays within its byte bound (the model waits), and
// the wait ends when the platform reads again, ends the call, or the runner
// stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/stream_call.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr int kOutputs = 400;
constexpr std::size_t kOutputBytes = 100 * 1024;
constexpr std::size_t kBound = 512 * 1024;
constexpr const char* kWaitLine = "Waiting for the platform to take the queued outputs";

TEST(SendQueueTest, WaitsForRoomWhileTheUnsentRequestsHoldTheBound) {
  SendQueue queue(1000);
  auto request = [](std::size_t bytes) {
    SendQueue::Request r;
    r.set_runner_item_id(std::string(bytes, 'x'));
    return r;
  };
  EXPECT_TRUE(queue.wait_for_room(0s));
  queue.put(request(5000));  // a request larger than the bound is taken into an empty queue
  EXPECT_GT(queue.unsent_bytes(), 5000u);
  EXPECT_FALSE(queue.wait_for_room(10ms));
  ASSERT_TRUE(queue.try_take());
  EXPECT_EQ(queue.unsent_bytes(), 0u);
  queue.put(request(400));
  EXPECT_TRUE(queue.wait_for_room(0s));
  queue.put(request(700));
  EXPECT_FALSE(queue.wait_for_room(10ms));
  queue.put(END_OF_QUEUE);  // the end adds nothing
  ASSERT_TRUE(queue.try_take());
  EXPECT_TRUE(queue.wait_for_room(0s));
}

// Generates `kOutputs` outputs of `kOutputBytes` each, counting them.
class BulkRunner : public BaseRunner {
 public:
  explicit BulkRunner(BaseRunnerOptions options) : BaseRunner(std::move(options)) {}
  ~BulkRunner() override { release_process_hooks(); }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    api::RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem&) override { return {}; }
  runtime::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem) override {
    for (int k = 0; k < kOutputs; ++k) {
      api::RunnerItemOutput output;
      output.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
      output.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
          std::string(kOutputBytes, 'o'));
      ++produced;
      co_yield std::move(output);
    }
  }
  runtime::Generator<api::RunnerItemOutput> runner_item_stream(runtime::Generator<api::RunnerItem>) override {
    co_return;
  }

  std::atomic<int> produced{0};
};

api::MultiRunnerItemResponse generate_item(const std::string& id) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  auto* item = response.add_runner_items();
  item->set_id(id);
  item->mutable_processing_info()->set_runner_method_type(api::UNARY_STREAMING);
  return response;
}

TEST(SendQueueBoundTest, TheModelWaitsWhileThePlatformTakesNoOutputsUntilItReadsEndsTheCallOrTheRunnerStops) {
  enum class Then { kRead, kEndCall, kStop, kCancelItem };
  struct Case {
    const char* name;
    Then then;
  };
  int run = 0;
  const Case cases[] = {
      {"the platform reads again", Then::kRead},
      {"the platform ends the call", Then::kEndCall},
      {"the runner stops", Then::kStop},
      {"the item is cancelled", Then::kCancelItem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    FakePlatform platform;
    const std::string id = "bulk-" + std::to_string(++run);
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    platform.enqueue_work_script([&, released](StreamHandle& s) {
      s.pause_reading();
      s.write(generate_item(id));
      released.wait();
      if (c.then == Then::kRead) {
        s.resume_reading();
        s.wait_for_client_done(kWait);
        s.finish();
      } else if (c.then == Then::kEndCall) {
        s.finish();
      } else {
        s.wait_cancelled(kWait);
      }
    });
    if (c.then == Then::kCancelItem) platform.enqueue_work_script([](StreamHandle& s) { s.wait_cancelled(kWait); });

    BaseRunnerOptions options = test_support::test_runner_options();
    options.base_url = platform.base_url();
    options.num_parallel_polls = 1;
    options.max_unsent_request_bytes = kBound;
    options.timing.time_before_retry = 10ms;
    BulkRunner runner(std::move(options));
    register_item_abort_callback([](const std::string&) {});
    auto loop = std::async(std::launch::async, [&runner] { runner._long_poll_loop(); });
    // However the case ends: the script is released, the runner stopped and
    // its loop awaited (bounded) before anything they use goes.
    bool released_once = false;
    auto release = [&] {
      if (!released_once) go_on.set_value();
      released_once = true;
    };
    struct Finally {
      std::function<void()> fn;
      ~Finally() { fn(); }
    } finally{[&] {
      release();
      runner.stop();
      if (loop.wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "the work loop did not end";
        std::abort();
      }
      register_item_abort_callback({});
    }};

    // The model stops (the runner waits for room) long before its last output.
    ASSERT_TRUE(capture.wait_until(
        [&](const auto& lines) {
          if (runner.produced.load() == kOutputs) return true;
          for (const auto& line : lines) {
            if (line.message.find(kWaitLine) != std::string::npos) return true;
          }
          return false;
        },
        kWait));
    EXPECT_TRUE(capture.contains(kWaitLine));
    EXPECT_LT(runner.produced.load(), kOutputs);

    if (c.then == Then::kStop) runner._set_stop_flag();  // the flag alone, no cancel
    if (c.then == Then::kCancelItem) {
      // Writes already handed to gRPC go on until its flow-control window is
      // full; from then on the worker makes no progress at all.
      for (int stable = 0; stable < 3;) {
        const int before = runner.produced.load();
        std::this_thread::sleep_for(200ms);
        stable = runner.produced.load() == before ? stable + 1 : 0;
      }
      // As the control connection does for an item the platform cancels.
      _trigger_abort(runner, id);
    }
    release();
    auto streams = platform.wait_for_work_streams(1, kWait);
    ASSERT_TRUE(streams);
    const std::shared_ptr<StreamHandle> first = (*streams)[0];
    if (c.then == Then::kRead) {
      ASSERT_TRUE(first->wait_for_client_done(kWait));
      EXPECT_EQ(first->requests().size(), 1u + kOutputs);  // every output, nothing lost
      EXPECT_EQ(runner.produced.load(), kOutputs);
    } else if (c.then == Then::kEndCall) {
      ASSERT_TRUE(platform.wait_for_work_streams(2, kWait));  // the worker went on to the next item
      EXPECT_TRUE(_is_recently_aborted(id));
    } else if (c.then == Then::kStop) {
      EXPECT_TRUE(first->wait_cancelled(kWait));
    } else {
      // The cancelled item's call is ended and the worker takes new work.
      EXPECT_TRUE(first->wait_cancelled(kWait));
      EXPECT_TRUE(platform.wait_for_work_streams(2, kWait));
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
