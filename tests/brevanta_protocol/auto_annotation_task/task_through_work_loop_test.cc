// The video annotation task behind a started runner: auto-annotation items
// reach the primary worker through the fake platform's work streams, the
// real task runs ffmpeg on a clip made here, a cancellation arrives on the
// control connection, and the runner's stop ends everything.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brevanta_protocol/auto_annotation_task/annotations.h"
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"
#include "support/fake_platform.h"
#include "support/item_feed.h"
#include "support/log_capture.h"
#include "support/process_census.h"
#include "support/task_concepts.h"
#include "support/video_task_support.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using test_support::eventually;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;
constexpr char kKey[] = "key-not-a-secret";

// Frames get a concept the task keeps, one it drops and a region; other
// items are echoed (their id as the output's description).
class ModelRunner final : public test_support::TestRunner {
 public:
  using TestRunner::TestRunner;

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    const auto& inputs = request.post_model_outputs_request().inputs();
    if (inputs.empty() || inputs[0].data().image().base64().empty()) return TestRunner::runner_item_predict(request);
    predictions.fetch_add(1);
    api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    response->mutable_status()->set_code(api::SUCCESS);
    auto* data = response->add_outputs()->mutable_data();
    *data->add_concepts() = test_support::concept_of("c1", 0.9f);
    *data->add_concepts() = test_support::concept_of("other", 0.9f);
    *data->add_regions() = test_support::region_of(0.1f, 0.2f, 0.5f, 0.6f, {test_support::concept_of("c1", 0.8f)});
    return output;
  }

  std::atomic<int> predictions{0};
};

api::MultiRunnerItemResponse item_response(const api::RunnerItem& item) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  *response.add_runner_items() = item;
  return response;
}

api::RunnerItem annotation_item(const std::string& item_id, const std::string& task_id, const std::string& url) {
  return test_support::annotation_item_response(item_id, task_id, url, kKey).runner_items(0);
}

api::MultiRunnerItemResponse cancel_notice(const std::string& item_id) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  auto* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
  return response;
}

class TaskThroughWorkLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new test_support::TestClips("task_through_work_loop_test");
    clip_ = new std::string(clips_->make("clip.mkv", 2));
    long_clip_ = new std::string(clips_->make("long.mkv", 60));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete long_clip_;
    delete clips_;
  }

  void SetUp() override {
    threads_before_ = test_support::thread_ids();
    platform_.set_default_work_script([this](StreamHandle& stream) { feed_.serve(stream); });
    settings_.FFMPEG_GLOBAL_ARGS = {"-nostdin", "-loglevel", "error"};
    settings_.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
    settings_.METRICS_UPLOAD_INTERVAL = 1s;
    settings_.TIME_OF_DAY_REFRESH_INTERVAL = 1s;
    settings_.ANNOTATIONS_UPLOAD_BATCH_INTERVAL = 100ms;
  }

  void TearDown() override {
    if (started_.valid()) stop_runner();
  }

  // Builds the runner (one worker, so the primary one) and runs `start()` on
  // a thread of its own.
  void start_runner() {
    auto options = test_support::test_runner_options();
    options.base_url = platform_.base_url();
    options.num_parallel_polls = 1;
    runner_ = std::make_unique<ModelRunner>(std::move(options));
    VideoAnnotationTaskOptions task_options;
    task_options.settings = &settings_;
    runner_->auto_annotation_task_factory = video_annotation_task_factory(task_options);
    started_ = std::async(std::launch::async, [this]() -> std::exception_ptr {
      try {
        runner_->start();
      } catch (...) {
        return std::current_exception();
      }
      return nullptr;
    });
  }

  // Stops the runner, waits (bounded) for `start()` to return, destroys the
  // runner and checks that no thread and no child of it is left.
  void stop_runner() {
    runner_->stop();
    if (started_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "start() did not return after stop()";
      std::abort();  // a running runner cannot be left behind
    }
    EXPECT_EQ(started_.get(), nullptr);
    runner_.reset();
    EXPECT_TRUE(eventually([&] { return test_support::new_library_threads(threads_before_).empty(); }, kWait))
        << ::testing::PrintToString(test_support::new_library_threads(threads_before_));
    EXPECT_TRUE(test_support::child_pids().empty()) << ::testing::PrintToString(test_support::child_pids());
  }

  // Hands `item` to the runner and returns the output request it answered
  // it with (nullopt after the wait).
  std::optional<api::PostRunnerItemOutputsRequest> answer_to(const api::RunnerItem& item) {
    feed_.push(item_response(item));
    std::optional<api::PostRunnerItemOutputsRequest> found;
    eventually(
        [&] {
          for (const auto& stream : platform_.work_streams()) {
            for (const auto& request : stream->requests()) {
              if (request.runner_item_id() == item.id() && request.runner_item_outputs_size() == 1) {
                found = request;
                return true;
              }
            }
          }
          return false;
        },
        kWait);
    return found;
  }

  // The task's threads (its own, upload executor, watchdog, time-of-day
  // refresher, metrics uploader) now alive, by name.
  static std::vector<std::string> task_threads() {
    std::vector<std::string> found;
    for (const std::string& tid : test_support::thread_ids()) {
      const std::string name = test_support::thread_name(tid);
      for (const char* prefix : {"auto-annotation", "deque-", "watchdog", "concept-filter", "metrics-upload"}) {
        if (name.starts_with(prefix)) found.push_back(tid + ":" + name);
      }
    }
    return found;
  }

  std::shared_ptr<AutoAnnotationTask> task_in_table(const std::string& task_id) {
    std::lock_guard lock(runner_->auto_annotation_tasks_lock);
    auto entry = runner_->auto_annotation_tasks.find(task_id);
    return entry == runner_->auto_annotation_tasks.end() ? nullptr : entry->second;
  }

  // The notices and prediction annotations of task `task_id` uploaded so far.
  std::pair<std::vector<std::string>, std::vector<api::Annotation>> uploads_of(const std::string& task_id) const {
    std::vector<std::string> notices;
    std::vector<api::Annotation> predictions;
    for (const auto& call : platform_.annotations_calls()) {
      for (const auto& annotation : call.request.annotations()) {
        if (annotation.task_id() != task_id) continue;
        if (auto notice = notice_name(annotation)) {
          notices.push_back(*notice);
        } else {
          predictions.push_back(annotation);
        }
      }
    }
    return {notices, predictions};
  }

  inline static test_support::TestClips* clips_ = nullptr;
  inline static std::string* clip_ = nullptr;
  inline static std::string* long_clip_ = nullptr;

  std::set<std::string> threads_before_;
  brevanta::logging::testing::LogCapture capture_{brevanta::logging::Level::info};
  test_support::ItemFeed feed_;
  std::atomic<bool> send_cancel_{false};
  FakePlatform platform_;
  TaskSettings settings_;
  std::unique_ptr<ModelRunner> runner_;
  std::future<std::exception_ptr> started_;
};

TEST_F(TaskThroughWorkLoopTest, AClipRunsToCompletionAndTheDoneTaskStaysInTheTable) {
  start_runner();
  const auto answer = answer_to(annotation_item("task-t1-1", "t1", *clip_));
  ASSERT_TRUE(answer) << "no output for the item";
  EXPECT_EQ(answer->status().code(), api::SUCCESS);
  const api::Status& started = answer->runner_item_outputs(0).multi_output_response().status();
  EXPECT_EQ(started.code(), api::SUCCESS);
  EXPECT_EQ(started.description(), "Auto-annotation task started.");

  const std::shared_ptr<AutoAnnotationTask> task = task_in_table("t1");
  ASSERT_NE(task, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<VideoAnnotationTask>(task), nullptr);  // the real task, not a double
  EXPECT_EQ(task->item_id, "task-t1-1");
  ASSERT_TRUE(eventually([&] { return task->is_done(); }, kWait));

  const auto [notices, predictions] = uploads_of("t1");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front(), "task-active");
  EXPECT_EQ(notices.back(), "task-completed");
  ASSERT_FALSE(predictions.empty());
  for (const auto& annotation : predictions) {
    ASSERT_EQ(annotation.data().frames_size(), 1);
    for (const auto& c : annotation.data().frames(0).data().concepts()) EXPECT_EQ(c.id(), "c1");
  }
  EXPECT_TRUE(platform_.wait_for_metrics_calls(1, kWait));
  EXPECT_EQ(task_in_table("t1"), task);  // a done task stays until replaced or stopped
}

// One runner: a start that fails is answered and leaves nothing running, a
// running task is stopped by a cancellation on the control connection, the
// runner goes on serving, and its stop ends everything.
TEST_F(TaskThroughWorkLoopTest, AFailedStartAndACancelledTaskLeaveTheRunnerServing) {
  // Cancelled ids are remembered by the process: a fresh one for each run.
  static int run = 0;
  const std::string item_id = "task-t2-" + std::to_string(++run);
  platform_.enqueue_control_script([this, item_id](StreamHandle& stream) {
    while (!send_cancel_.load() && !stream.cancelled()) std::this_thread::sleep_for(10ms);
    if (stream.cancelled()) return;
    stream.write(cancel_notice(item_id));
    stream.wait_for_client_done(kWait);
  });
  settings_.FFMPEG_INPUT_ARGS = {"-re"};  // the long clip at its own rate: still running when cancelled
  start_runner();

  {
    SCOPED_TRACE("a video URL that the whitelist refuses");
    const auto answer = answer_to(annotation_item("task-t3-1", "t3", "http://127.0.0.1:9/clip.mkv"));
    ASSERT_TRUE(answer) << "no output for the item";
    EXPECT_EQ(answer->status().code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(answer->status().description(), "Failed to process with runner");
    EXPECT_TRUE(answer->status().details().starts_with("ffprobe failed with non-zero exit code: "))
        << answer->status().details();
    EXPECT_EQ(answer->ShortDebugString().find(kKey), std::string::npos);
    EXPECT_EQ(task_in_table("t3"), nullptr);
    EXPECT_TRUE(eventually([] { return test_support::child_pids().empty(); }, kWait));
    EXPECT_TRUE(eventually([&] { return task_threads().empty(); }, kWait))
        << ::testing::PrintToString(task_threads());
    EXPECT_TRUE(uploads_of("t3").first.empty());
  }

  std::weak_ptr<AutoAnnotationTask> cancelled;
  int pid = -1;
  {
    SCOPED_TRACE("a running task cancelled on the control connection");
    const auto answer = answer_to(annotation_item(item_id, "t2", *long_clip_));
    ASSERT_TRUE(answer) << "no output for the item";
    EXPECT_EQ(answer->runner_item_outputs(0).multi_output_response().status().description(),
              "Auto-annotation task started.");
    {
      const std::shared_ptr<AutoAnnotationTask> task = task_in_table("t2");
      ASSERT_NE(task, nullptr);
      pid = std::dynamic_pointer_cast<VideoAnnotationTask>(task)->ffmpeg_pid();
      cancelled = task;
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return runner_->predictions.load() > 0; }, kWait));
    send_cancel_ = true;
    ASSERT_TRUE(eventually([&] { return task_in_table("t2") == nullptr; }, kWait));
    EXPECT_TRUE(capture_.contains("Cancellation received on control connection for item_id: " + item_id));
    // The table held the only owner: its destructor joins every thread of
    // the task. It runs on the abort job's thread and may still be joining
    // when the last reference is gone.
    EXPECT_TRUE(eventually([&] { return cancelled.expired(); }, kWait));
    EXPECT_TRUE(eventually([&] { return task_threads().empty(); }, kWait))
        << ::testing::PrintToString(task_threads());
    EXPECT_NE(::kill(pid, 0), 0);  // reaped
    EXPECT_TRUE(test_support::child_pids().empty());
    const auto notices = uploads_of("t2").first;
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(), "task-active");
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "task-completed"), 0);
  }

  {
    SCOPED_TRACE("the runner goes on serving");
    api::RunnerItem item;
    item.set_id("item-after");
    item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("hello");
    const auto answer = answer_to(item);
    ASSERT_TRUE(answer) << "no output for the item";
    EXPECT_EQ(answer->runner_item_outputs(0).multi_output_response().status().description(), "item-after");
  }
  stop_runner();
}

// The runner's own lines about a task (handling it, the cancellations of
// items with its id, its stop, the default abort callback's line) hide the
// task's secrets: here a task whose id is its key, and a task whose id is its
// URL's password (its start fails: the URL is refused).
TEST_F(TaskThroughWorkLoopTest, TheRunnersLinesAboutATaskHideItsSecrets) {
  const std::string key = "taskKeyZq81w";
  const std::string password = "vidPwZq81w";
  // Cancelled ids are remembered by the process: fresh ones for each run.
  static int run = 0;
  const std::string suffix = std::to_string(++run);
  const std::string item_id = "task-" + key + "-" + suffix;
  const std::string other_item_id = "task-" + key + "-other" + suffix;
  platform_.enqueue_control_script([this, item_id, other_item_id](StreamHandle& stream) {
    while (!send_cancel_.load() && !stream.cancelled()) std::this_thread::sleep_for(10ms);
    if (stream.cancelled()) return;
    stream.write(cancel_notice(other_item_id));  // another item of the task: ignored
    // Cancellations are handled on a pool, in any order: the task's own one
    // only once the other has found the task and left it running.
    while (!capture_.contains("Ignoring request to stop auto-annotation task") && !stream.cancelled()) {
      std::this_thread::sleep_for(10ms);
    }
    stream.write(cancel_notice(item_id));
    stream.wait_for_client_done(kWait);
  });
  settings_.FFMPEG_INPUT_ARGS = {"-re"};  // the long clip at its own rate: still running when cancelled
  start_runner();

  api::RunnerItem keyed = annotation_item(item_id, key, *long_clip_);
  keyed.mutable_auto_annotation_request()->set_authorization_value(key);
  const auto started = answer_to(keyed);
  ASSERT_TRUE(started) << "no output for the item";
  EXPECT_EQ(started->runner_item_outputs(0).multi_output_response().status().description(),
            "Auto-annotation task started.");
  send_cancel_ = true;
  ASSERT_TRUE(eventually([&] { return task_in_table(key) == nullptr; }, kWait));
  EXPECT_TRUE(capture_.wait_for("Ignoring request to stop auto-annotation task with ID '***'", kWait));
  EXPECT_TRUE(capture_.wait_for("Stopping auto-annotation task '***'", kWait));
  EXPECT_TRUE(capture_.wait_for("Item task-***-" + suffix + " was cancelled", kWait));

  const std::string refused_url = "https://user:" + password + "@127.0.0.1:9/v.mkv";
  const auto failed = answer_to(annotation_item("task-" + password + "-1", password, refused_url));
  ASSERT_TRUE(failed) << "no output for the item";
  EXPECT_EQ(failed->status().code(), api::RUNNER_PROCESSING_FAILED);
  stop_runner();

  EXPECT_TRUE(capture_.contains("Handling auto-annotation task with ID: ***"));
  for (const auto& line : capture_.lines()) {
    EXPECT_EQ(line.line.find(key), std::string::npos) << line.line;
    EXPECT_EQ(line.line.find(password), std::string::npos) << line.line;
  }
  EXPECT_EQ(failed->status().ShortDebugString().find(password), std::string::npos);
}

}  // namespace
}  // namespace brevanta_protocol
