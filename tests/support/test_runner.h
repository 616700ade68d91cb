// A model runner for tests of the runner core, and a stub factory that tests
// drive by hand.
//
// `TestRunner` implements the four entry points trivially (predict echoes the
// item id into the output's status description) and counts its `stop` calls in
// a `StopLog` that outlives the runner, so a test can see whether the SIGTERM
// handler or the exit hook still reaches a destroyed runner.
//
// `FakeStubFactory` hands out a new stub over a lazy channel (never connected)
// per call, or fails, or blocks until released, as the test sets it.
// Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "brevanta/api/service.grpc.pb.h"
#include "brevanta_protocol/base_runner.h"

namespace test_support {

// Counts stop calls; shared between a runner and the test.
struct StopLog {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;  // guarded by mu

  void record() {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Waits until at least `n` calls were recorded; false after `timeout`.
  bool wait_for_calls(int n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return calls >= n; });
  }
};

class TestRunner : public brevanta_protocol::BaseRunner {
 public:
  explicit TestRunner(brevanta_protocol::BaseRunnerOptions options,
                      std::shared_ptr<StopLog> stops = std::make_shared<StopLog>())
      : BaseRunner(std::move(options)), stops(std::move(stops)) {}
  // Closes the process hooks before this class's members go away.
  ~TestRunner() override { release_process_hooks(); }

  brevanta::api::RunnerItemOutput get_runner_item_output_for_status(const brevanta::api::Status& status) override {
    brevanta::api::RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
  brevanta::api::RunnerItemOutput runner_item_predict(const brevanta::api::RunnerItem& request) override {
    brevanta::api::RunnerItemOutput output;
    output.mutable_multi_output_response()->mutable_status()->set_description(request.id());
    return output;
  }
  runtime::Generator<brevanta::api::RunnerItemOutput> runner_item_generate(brevanta::api::RunnerItem request) override {
    co_yield runner_item_predict(request);
  }
  runtime::Generator<brevanta::api::RunnerItemOutput> runner_item_stream(
      runtime::Generator<brevanta::api::RunnerItem> request_iterator) override {
    for (auto& item : request_iterator) co_yield runner_item_predict(item);
  }

  void stop() override {
    BaseRunner::stop();
    stops->record();
  }

  const std::shared_ptr<StopLog> stops;
};

class FakeStubFactory {
 public:
  enum class Mode { kSucceed, kThrow, kReturnNull, kBlockThenSucceed };

  // A stub over a channel that only connects when used (never, here).
  static brevanta_protocol::StubAndChannel make_pair() {
    auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    std::shared_ptr<brevanta::ServiceStub> stub = brevanta::api::Platform::NewStub(channel);
    return {std::move(stub), std::move(channel)};
  }

  // The function to put in BaseRunnerOptions::stub_factory. The factory must
  // outlive the runner.
  std::function<brevanta_protocol::StubAndChannel()> function() {
    return [this] { return call(); };
  }

  void set_mode(Mode mode, std::function<void()> thrower = {}) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    thrower_ = std::move(thrower);
    released_ = false;
  }
  // Lets blocked calls (kBlockThenSucceed) return.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls have started; false after 30 s.
  bool wait_for_calls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  brevanta_protocol::StubAndChannel call() {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    switch (mode_) {
      case Mode::kSucceed:
        break;
      case Mode::kThrow:
        thrower_();
        break;
      case Mode::kReturnNull:
        return {};
      case Mode::kBlockThenSucceed:
        cv_.wait(lock, [&] { return released_; });
        break;
    }
    lock.unlock();
    return make_pair();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kSucceed;    // guarded by mu_
  std::function<void()> thrower_; // guarded by mu_
  bool released_ = false;         // guarded by mu_
  int calls_ = 0;                 // guarded by mu_
};

// Options that construct without touching the environment's credentials or
// the network: a user id, a placeholder token, a plaintext local base URL.
inline brevanta_protocol::BaseRunnerOptions test_runner_options(FakeStubFactory* factory = nullptr) {
  brevanta_protocol::BaseRunnerOptions options;
  options.runner_id = "runner-1";
  options.nodepool_id = "pool-1";
  options.compute_cluster_id = "cluster-1";
  options.user_id = "user-1";
  options.base_url = "http://127.0.0.1:1";
  options.pat = "test-pat-not-a-secret";
  if (factory != nullptr) options.stub_factory = factory->function();
  return options;
}

}  // namespace test_support
