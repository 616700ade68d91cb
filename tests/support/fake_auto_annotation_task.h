// A test double of the auto-annotation task and a factory that records the
// tasks it makes.
//
// `FakeAutoAnnotationTask` answers `start()` with a SUCCESS output (or throws
// what the test sets), reports the done flag the test sets, and counts its
// `stop` and `refresh` calls. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "brevanta/api/status.pb.h"
#include "brevanta_protocol/auto_annotation_task.h"

namespace test_support {

class FakeAutoAnnotationTask final : public brevanta_protocol::AutoAnnotationTask {
 public:
  explicit FakeAutoAnnotationTask(std::string item_id) : AutoAnnotationTask(std::move(item_id)) {}

  bool is_done() const noexcept override { return done.load(); }
  brevanta::api::RunnerItemOutput start() override {
    ++starts;
    if (start_error) start_error();
    brevanta::api::RunnerItemOutput output;
    auto* status = output.mutable_multi_output_response()->mutable_status();
    status->set_code(brevanta::api::SUCCESS);
    status->set_description("Auto-annotation task started.");
    return output;
  }
  void refresh(const std::string& new_item_id, const brevanta::api::AutoAnnotationRequest&) override {
    std::lock_guard lock(mu);
    refreshed_with.push_back(new_item_id);
  }
  void stop(bool wait, bool) override {
    ++stops;
    if (wait) ++waiting_stops;
    if (stop_error) stop_error();
  }

  std::atomic<bool> done{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> waiting_stops{0};
  std::function<void()> start_error;  // set before the task is used
  std::function<void()> stop_error;   // set before the task is used
  std::mutex mu;
  std::vector<std::string> refreshed_with;  // guarded by mu
};

// Makes `FakeAutoAnnotationTask`s and keeps them for the test.
class FakeTaskFactory {
 public:
  // The function for `BaseRunner::auto_annotation_task_factory`; the factory
  // must outlive its use.
  brevanta_protocol::AutoAnnotationTaskFactory function() {
    return [this](const std::string& item_id, const brevanta::api::AutoAnnotationRequest&,
                  brevanta_protocol::BaseRunner&, const std::string& base_url) {
      auto task = std::make_shared<FakeAutoAnnotationTask>(item_id);
      if (next_start_error) task->start_error = next_start_error;
      if (next_stop_error) task->stop_error = next_stop_error;
      std::lock_guard lock(mu);
      made.push_back(task);
      base_urls.push_back(base_url);
      return std::shared_ptr<brevanta_protocol::AutoAnnotationTask>(task);
    };
  }

  std::function<void()> next_start_error;  // given to every task made
  std::function<void()> next_stop_error;   // given to every task made
  std::mutex mu;
  std::vector<std::shared_ptr<FakeAutoAnnotationTask>> made;  // guarded by mu
  std::vector<std::string> base_urls;                         // guarded by mu
};

}  // namespace test_support
