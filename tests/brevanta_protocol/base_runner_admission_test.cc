// Entry points, admission control and the report of unfinished tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/utils/health.h"
#include "runtime/errors.h"
#include "support/recording_logger.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

using brevanta::api::RunnerItem;
using brevanta::api::RunnerItemOutput;
using brevanta::api::Status;
using test_support::FakeStubFactory;
using test_support::test_runner_options;
using test_support::TestRunner;

// A runner whose entry points call the base versions.
class DelegatingRunner final : public TestRunner {
 public:
  using TestRunner::TestRunner;
  // Each override names BaseRunner explicitly, which skips virtual dispatch so that the base
  // class's default bodies are what run.
  RunnerItemOutput get_runner_item_output_for_status(const Status& status) override {
    return BaseRunner::get_runner_item_output_for_status(status);
  }
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    return BaseRunner::runner_item_predict(request);
  }
  runtime::Generator<RunnerItemOutput> runner_item_generate(RunnerItem request) override {
    return BaseRunner::runner_item_generate(std::move(request));
  }
  runtime::Generator<RunnerItemOutput> runner_item_stream(runtime::Generator<RunnerItem> items) override {
    return BaseRunner::runner_item_stream(std::move(items));
  }
};

// A runner that lacks one entry point cannot be instantiated.
class MissingPredict : public BaseRunner {
 public:
  // Only three of the four entry points are defined here; runner_item_predict stays pure, which is
  // why MissingPredict is abstract.
  RunnerItemOutput get_runner_item_output_for_status(const Status&) override { return {}; }
  runtime::Generator<RunnerItemOutput> runner_item_generate(RunnerItem) override { return {}; }
  runtime::Generator<RunnerItemOutput> runner_item_stream(runtime::Generator<RunnerItem>) override { return {}; }
};
// These compile-time checks show that BaseRunner leaves its entry points pure, while TestRunner
// overrides every one of them and so can be instantiated.
static_assert(std::is_abstract_v<BaseRunner>);
static_assert(std::is_abstract_v<MissingPredict>);
static_assert(!std::is_abstract_v<TestRunner>);

// A task whose state the test sets.
class FakeTask final : public AutoAnnotationTask {
 public:
  // The item id goes to the AutoAnnotationTask base, and done_ fixes what is_done reports, which
  // is all the unfinished-task report looks at.
  FakeTask(std::string item_id, bool done) : AutoAnnotationTask(std::move(item_id)), done_(done) {}
  bool is_done() const noexcept override { return done_; }
  // stop and start are empty because these tests never drive a task; they only read its state and
  // item id.
  void stop(bool, bool) override {}
  RunnerItemOutput start() override { return {}; }

 private:
  bool done_;
};

class BaseRunnerAdmissionTest : public ::testing::Test {
 protected:
  // Every runner in these tests is built with test_runner_options pointing at this factory.
  FakeStubFactory factory;
};

TEST_F(BaseRunnerAdmissionTest, BaseEntryPointsNameThemselves) {
  DelegatingRunner runner(test_runner_options(&factory));
  // The check passes only if the call throws NotImplementedError with exactly the given text; a
  // normal return counts as a failure.
  auto expect_not_implemented = [](auto&& call, const char* message) {
    try {
      call();
      ADD_FAILURE() << "no error for " << message;
    } catch (const runtime::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  expect_not_implemented([&] { runner.runner_item_predict(RunnerItem()); }, "runner_item_predict() not implemented");
  expect_not_implemented([&] { runner.runner_item_generate(RunnerItem()); }, "runner_item_generate() not implemented");
  expect_not_implemented([&] { runner.runner_item_stream({}); }, "runner_item_stream() not implemented");
  expect_not_implemented([&] { runner.get_runner_item_output_for_status(Status()); },
                         "get_runner_item_output_for_status() not implemented");
}

TEST_F(BaseRunnerAdmissionTest, DerivedEntryPointsAreReachedThroughTheBase) {
  TestRunner derived(test_runner_options(&factory));
  // Calls made through a BaseRunner reference reach TestRunner's overrides. TestRunner echoes the
  // item id into the status description, and generate yields exactly one output.
  BaseRunner& runner = derived;
  RunnerItem item;
  item.set_id("item-1");
  EXPECT_EQ(runner.runner_item_predict(item).multi_output_response().status().description(), "item-1");
  int outputs = 0;
  for (const auto& output : runner.runner_item_generate(item)) {
    EXPECT_EQ(output.multi_output_response().status().description(), "item-1");
    ++outputs;
  }
  EXPECT_EQ(outputs, 1);
}

TEST_F(BaseRunnerAdmissionTest, AdmissionFollowsReadinessOnlyOnceAHealthServerRuns) {
  TestRunner runner(test_runner_options(&factory));
  // The backoff is one second unless the options' timing sets another value, as the backoff test
  // below does.
  EXPECT_EQ(runner.admission_control_backoff(), std::chrono::seconds(1));

  // With no health server running, admission is granted even though is_ready is false.
  ASSERT_FALSE(is_server_running());
  HealthProbeRequestHandler::is_ready = false;
  EXPECT_TRUE(runner.check_admission());

  auto serving = std::make_shared<std::promise<void>>();
  HealthServerOptions server;
  server.on_serving = [serving](int) { serving->set_value(); };
  // Port 0 asks the operating system for a free port. The callback fulfils the promise once the
  // server is serving, and the lambda holds a shared_ptr copy so the promise stays alive while the
  // callback exists.
  start_health_server_thread(0, "127.0.0.1", server);
  // The bounded wait makes a server that never starts serving fail the test instead of hanging it.
  ASSERT_EQ(serving->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(is_server_running());

  // Once a server is running, check_admission returns exactly the value of is_ready.
  HealthProbeRequestHandler::is_ready = false;
  EXPECT_FALSE(runner.check_admission());
  HealthProbeRequestHandler::is_ready = true;
  EXPECT_TRUE(runner.check_admission());
  stop_health_server_threads();
  HealthProbeRequestHandler::is_ready = false;
  EXPECT_FALSE(runner.check_admission());  // the server once ran: readiness still rules
}

TEST_F(BaseRunnerAdmissionTest, BackoffComesFromTheTiming) {
  auto options = test_runner_options(&factory);
  options.timing.admission_control_backoff = std::chrono::milliseconds(250);
  TestRunner runner(options);
  EXPECT_EQ(runner.admission_control_backoff(), std::chrono::milliseconds(250));
}

// The runner's truncation works on the caller's message and logs through the
// runner's own logger, so a model that replaces `logger` sees the lines.
TEST_F(BaseRunnerAdmissionTest, TruncationChangesTheGivenOutputAndLogsThroughTheRunnersLogger) {
  TestRunner runner(test_runner_options(&factory));
  test_support::RecordingLogger log;
  runner.logger = &log;

  RunnerItemOutput small;
  small.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw("ok");
  // A message under MAX_RUNNER_RESPONSE_SIZE comes back as the same pointer with the flag false,
  // and nothing is logged.
  auto [same, truncated] = runner._truncate_runner_item_output(small);
  EXPECT_EQ(same, &small);
  EXPECT_FALSE(truncated);
  EXPECT_TRUE(log.lines().empty());

  RunnerItemOutput large;
  large.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
      std::string(MAX_RUNNER_RESPONSE_SIZE + 1, 'a'));
  auto [result, was_truncated] = runner._truncate_runner_item_output(large);
  EXPECT_EQ(result, &large);
  EXPECT_TRUE(was_truncated);
  EXPECT_LT(static_cast<std::int64_t>(large.ByteSizeLong()), MAX_RUNNER_RESPONSE_SIZE);
  EXPECT_FALSE(log.messages(brevanta::logging::Level::warning).empty());
}

TEST_F(BaseRunnerAdmissionTest, ReportsTheItemIdsOfUnfinishedTasks) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, bool>> tasks;  // item id, done
    std::string expected;
  };
  // Only unfinished tasks appear, as item ids joined by ", " after the "task runner item ids: "
  // prefix. When no task is unfinished, the result is an empty string.
  const Row rows[] = {
      {"no task", {}, ""},
      {"all done", {{"task-a", true}, {"task-b-1", true}}, ""},
      {"one unfinished", {{"task-a", false}}, "task runner item ids: task-a"},
      {"a finished task between two unfinished",
       {{"task-a", false}, {"task-b-x", true}, {"task-c-2", false}},
       "task runner item ids: task-a, task-c-2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRunner runner(test_runner_options(&factory));
    {
      // The map is filled while its lock is held and is keyed by the task id taken from each item
      // id, so "task-c-2" is stored under "c".
      std::lock_guard lock(runner.auto_annotation_tasks_lock);
      for (const auto& [item_id, done] : row.tasks) {
        runner.auto_annotation_tasks.insert_or_assign(extract_task_id_from_runner_item_id(item_id),
                                                      std::make_shared<FakeTask>(item_id, done));
      }
    }
    EXPECT_EQ(runner._task_runner_item_ids(), row.expected);
  }
}

}  // namespace
}  // namespace brevanta_protocol
