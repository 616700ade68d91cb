// A work loop under test against the in-process fake platform: a runner
// whose entry points a test sets, and a fixture that runs its loop on a
// thread of its own with a fake clock and sleeper.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/stream_call.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace test_support {

namespace api = brevanta::api;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using brevanta_protocol::BaseRunner;
using brevanta_protocol::BaseRunnerOptions;
using brevanta_protocol::CancellableCall;
using brevanta_protocol::get_item_id;
using brevanta_protocol::StreamCall;

// The fixture's bound on every wait.
inline constexpr auto kLoopWait = std::chrono::seconds(30);

inline api::MultiRunnerItemResponse item_response(const std::string& id, api::RunnerMethodType method,
                                           int inputs = 1) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  auto* item = response.add_runner_items();
  item->set_id(id);
  item->mutable_processing_info()->set_runner_method_type(method);
  for (int i = 0; i < inputs; ++i) {
    item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
        id + "-in" + std::to_string(i));
  }
  return response;
}

inline api::MultiRunnerItemResponse status_response(api::StatusCode code) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(code);
  return response;
}

inline api::RunnerItemOutput output_for(const std::string& text) {
  api::RunnerItemOutput output;
  output.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
  output.mutable_multi_output_response()->mutable_status()->set_description(text);
  return output;
}

// A runner whose entry points a test sets; by default predict echoes the item
// id, generate yields `generate_count` (three) outputs and stream one output
// per item.
class LoopRunner : public BaseRunner {
 public:
  explicit LoopRunner(BaseRunnerOptions options) : BaseRunner(std::move(options)) {}
  ~LoopRunner() override { release_process_hooks(); }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    api::RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    {
      std::lock_guard lock(ids_mu);
      item_ids_seen.push_back(get_item_id().value_or("<none>"));
    }
    if (predict) return predict(request);
    return output_for(request.id());
  }
  runtime::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    const int n = generate_count;
    for (int k = 0; k < n; ++k) {
      if (before_output) before_output(k);
      api::RunnerItemOutput output = output_for(request.id() + "-" + std::to_string(k));
      if (output_bytes > 0) {
        output.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
            std::string(output_bytes, 'x'));
      }
      co_yield std::move(output);
    }
    if (after_generate) after_generate();
  }
  runtime::Generator<api::RunnerItemOutput> runner_item_stream(
      runtime::Generator<api::RunnerItem> request_iterator) override {
    for (auto& item : request_iterator) co_yield output_for(item.id());
  }
  void _register_stream(const std::shared_ptr<CancellableCall>& stream) override {
    ++registrations;
    BaseRunner::_register_stream(stream);
  }

  // The live work-stream call, if one is registered.
  std::shared_ptr<StreamCall> live_call() {
    std::lock_guard lock(_active_streams_lock);
    for (const auto& call : _active_streams) {
      if (auto stream = std::dynamic_pointer_cast<StreamCall>(call)) return stream;
    }
    return nullptr;
  }

  std::function<api::RunnerItemOutput(const api::RunnerItem&)> predict;
  std::function<void()> after_generate;
  // Called (on the worker) before generate yields its output `k`.
  std::function<void(int)> before_output;
  int generate_count = 3;
  // Bytes of text each generated output carries besides its description.
  std::size_t output_bytes = 0;
  std::mutex ids_mu;
  std::vector<std::string> item_ids_seen;  // guarded by ids_mu (read once the loop ended)
  std::atomic<int> registrations{0};
};

class WorkLoopTest : public ::testing::Test {
 public:
  BaseRunnerOptions options(int workers = 1) {
    BaseRunnerOptions o = test_support::test_runner_options();
    o.base_url = platform.base_url();
    o.num_parallel_polls = workers;
    o.timing.clock = &clock;
    o.timing.sleeper = &sleeper;
    o.timing.stream_read_slice = std::chrono::milliseconds(20);
    o.timing.stream_read_grace = std::chrono::milliseconds(20);
    return o;
  }

  void start(int workers = 1) { start_with(options(workers)); }
  // Builds a runner (set up by `configure` before its loop starts) and runs
  // its loop. Stream numbers and pauses count from here.
  // With `full_start`, the runner's `start()` runs (the control connection
  // too) in place of its bare loop.
  void start_with(BaseRunnerOptions o, const std::function<void(LoopRunner&)>& configure = {},
                  bool full_start = false) {
    runner = std::make_unique<LoopRunner>(std::move(o));
    if (configure) configure(*runner);
    initial_stub = runner->stub.load();
    stream_base = platform.work_streams().size();
    sleep_base = sleeper.call_count();
    loop = std::async(std::launch::async, [this, full_start] {
      try {
        if (full_start) {
          runner->start();
        } else {
          runner->_long_poll_loop();
        }
      } catch (...) {
        return std::current_exception();
      }
      return std::exception_ptr();
    });
  }

  // Stops the runner and waits (bounded) for the loop; returns its error.
  std::exception_ptr stop() {
    runner->stop();
    if (loop.wait_for(kLoopWait) != std::future_status::ready) {
      ADD_FAILURE() << "the work loop did not end after stop";
      std::abort();  // a running loop cannot be left behind
    }
    return loop.get();
  }

  // The n-th work stream (0-based) of the current runner, waiting for it.
  std::shared_ptr<StreamHandle> stream(size_t n) {
    auto streams = platform.wait_for_work_streams(stream_base + n + 1, kLoopWait);
    if (!streams) {
      ADD_FAILURE() << "no work stream " << n;
      std::abort();
    }
    return (*streams)[stream_base + n];
  }

  // The pauses of at least one second of the current runner so far.
  std::vector<runtime::Duration> pauses() {
    const auto calls = sleeper.calls();
    std::vector<runtime::Duration> out;
    for (size_t i = sleep_base; i < calls.size(); ++i) {
      if (calls[i] >= std::chrono::seconds(1)) out.push_back(calls[i]);
    }
    return out;
  }

  LogCapture capture;
  FakePlatform platform;
  FakeClock clock;
  FakeSleeper sleeper{clock, FakeSleeper::Mode::kAdvance};
  std::unique_ptr<LoopRunner> runner;
  std::shared_ptr<brevanta::ServiceStub> initial_stub;
  size_t stream_base = 0;
  size_t sleep_base = 0;
  std::future<std::exception_ptr> loop;
};

}  // namespace test_support
