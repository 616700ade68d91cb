// Item dispatch: chunked predict and generate under input permits, merging,
// the auto-annotation path and the one-item rule.
#include "brevanta_protocol/item_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "brevanta_protocol/base_runner.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "support/fake_auto_annotation_task.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using test_support::FakeAutoAnnotationTask;
using test_support::FakeStubFactory;
using test_support::FakeTaskFactory;
using test_support::test_runner_options;
using test_support::TestRunner;

// A runner whose predict and generate echo their inputs, note how many
// inputs are inside the entry points at once, and fail or stall on demand.
class DispatchRunner final : public TestRunner {
 public:
  using TestRunner::TestRunner;

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    Inside inside(*this, request);
    count_model_call();
    api::RunnerItemOutput output = echo(request);
    std::lock_guard lock(mu);
    chunk_sizes.push_back(request.post_model_outputs_request().inputs_size());
    if (fail_on_chunk == static_cast<int>(chunk_sizes.size())) throw runtime::RuntimeError("model failed");
    if (status_of_chunk.contains(static_cast<int>(chunk_sizes.size()))) {
      output.mutable_multi_output_response()->mutable_status()->set_code(
          status_of_chunk[static_cast<int>(chunk_sizes.size())]);
    }
    return output;
  }

  // Chunk k (by its first input) yields `outputs_per_first_input[first]`
  // outputs, each echoing the chunk's inputs with "-<n>" appended.
  runtime::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    const std::string first = request.post_model_outputs_request().inputs(0).id();
    const int count = outputs_per_first_input.contains(first) ? outputs_per_first_input.at(first) : 1;
    for (int n = 0; n < count; ++n) {
      api::RunnerItemOutput output;
      {
        Inside inside(*this, request);
        count_model_call();
        output = echo(request, "-" + std::to_string(n));
        if (generate_fails_at == n) throw runtime::RuntimeError("generate failed");
      }
      co_yield output;
    }
  }

  static api::RunnerItemOutput echo(const api::RunnerItem& request, const std::string& suffix = "") {
    api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    response->mutable_status()->set_code(api::SUCCESS);
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      response->add_outputs()->mutable_input()->set_id(input.id() + suffix);
    }
    return output;
  }

  std::mutex mu;
  std::vector<int> chunk_sizes;               // guarded by mu
  std::map<int, api::StatusCode> status_of_chunk;  // set before use
  int fail_on_chunk = 0;                      // set before use; 0: never
  std::map<std::string, int> outputs_per_first_input;  // set before use
  int generate_fails_at = -1;                 // set before use
  int interrupt_on_call = 0;                  // set before use; 0: never
  std::atomic<int> model_calls{0};            // predicts and generate steps
  std::atomic<int> inside_now{0};
  std::atomic<int> inside_most{0};

 private:
  // A Ctrl-C (the main thread's interrupt) during the chosen model call.
  void count_model_call() {
    if (++model_calls == interrupt_on_call) runtime::raise_interrupt();
  }

  // Counts the inputs inside an entry point.
  class Inside {
   public:
    Inside(DispatchRunner& r, const api::RunnerItem& req)
        : r_(r), n_(req.post_model_outputs_request().inputs_size()) {
      const int now = r_.inside_now += n_;
      int most = r_.inside_most.load();
      while (now > most && !r_.inside_most.compare_exchange_weak(most, now)) {
      }
    }
    ~Inside() { r_.inside_now -= n_; }

   private:
    DispatchRunner& r_;
    int n_;
  };
};

api::RunnerItem predict_item(int inputs, const std::string& id = "item-1") {
  api::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  auto* request = item.mutable_post_model_outputs_request();
  for (int i = 0; i < inputs; ++i) request->add_inputs()->set_id("in-" + std::to_string(i));
  return item;
}

api::RunnerItem task_item(const std::string& item_id, const std::string& task_id) {
  api::RunnerItem item;
  item.set_id(item_id);
  item.mutable_auto_annotation_request()->mutable_task()->set_id(task_id);
  return item;
}

api::MultiRunnerItemResponse response_of(std::vector<api::RunnerItem> items) {
  api::MultiRunnerItemResponse response;
  for (auto& item : items) *response.add_runner_items() = std::move(item);
  return response;
}

// The responses in order, then END_OF_QUEUE when `end_marker`.
ResponseSequence responses(std::vector<api::MultiRunnerItemResponse> all, bool end_marker = false) {
  for (auto& response : all) co_yield std::move(response);
  if (end_marker) co_yield END_OF_QUEUE;
}

std::vector<std::string> output_ids(const api::RunnerItemOutput& output) {
  std::vector<std::string> ids;
  for (const auto& o : output.multi_output_response().outputs()) ids.push_back(o.input().id());
  return ids;
}

// Pulls a sequence to its end: the outputs before END_OF_QUEUE, and whether
// END_OF_QUEUE came.
struct Pulled {
  std::vector<api::RunnerItemOutput> outputs;
  bool ended_with_marker = false;
};
Pulled pull_all(OutputSequence sequence) {
  Pulled pulled;
  while (auto element = sequence.next()) {
    if (element->is_end()) {
      pulled.ended_with_marker = true;
      break;
    }
    pulled.outputs.push_back(element->value());
  }
  return pulled;
}

class ItemDispatchTest : public ::testing::Test {
 protected:
  // `batch` is both the polls count and BREVANTA_MAX_BATCH_SIZE's default.
  std::unique_ptr<DispatchRunner> make_runner(int batch) {
    auto options = test_runner_options(&factory);
    options.num_parallel_polls = batch;
    auto runner = std::make_unique<DispatchRunner>(std::move(options));
    runner->auto_annotation_task_factory = tasks.function();
    return runner;
  }

  FakeTaskFactory tasks;
  FakeStubFactory factory;
};

TEST_F(ItemDispatchTest, PredictChunksMergeIntoTheFirstOutput) {
  auto runner = make_runner(4);
  ItemDispatch dispatch(*runner, true);
  const Pulled pulled = pull_all(dispatch.predict_iterator(responses({response_of({predict_item(10)})})));
  ASSERT_TRUE(pulled.ended_with_marker);
  ASSERT_EQ(pulled.outputs.size(), 1u);
  EXPECT_EQ(runner->chunk_sizes, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(runner->inside_most.load(), 4);
  EXPECT_EQ(output_ids(pulled.outputs[0]).size(), 10u);
  EXPECT_EQ(output_ids(pulled.outputs[0]).back(), "in-9");
  EXPECT_EQ(pulled.outputs[0].multi_output_response().status().code(), api::SUCCESS);
  EXPECT_EQ(runner->input_semaphore->value(), 4);
}

TEST_F(ItemDispatchTest, AFailingLaterChunkMakesTheMergedStatusAFailure) {
  auto runner = make_runner(4);
  runner->status_of_chunk[2] = api::FAILURE;
  runner->status_of_chunk[3] = api::RUNNER_PROCESSING_FAILED;
  ItemDispatch dispatch(*runner, true);
  const Pulled pulled = pull_all(dispatch.predict_iterator(responses({response_of({predict_item(10)})})));
  ASSERT_EQ(pulled.outputs.size(), 1u);
  EXPECT_EQ(pulled.outputs[0].multi_output_response().status().code(), api::FAILURE);  // the first failing chunk's
  EXPECT_EQ(output_ids(pulled.outputs[0]).size(), 10u);
}

TEST_F(ItemDispatchTest, AModelFailureReturnsThePermitsAndStopsTheChunks) {
  auto runner = make_runner(4);
  runner->fail_on_chunk = 2;
  ItemDispatch dispatch(*runner, true);
  auto sequence = dispatch.predict_iterator(responses({response_of({predict_item(10)})}));
  EXPECT_THROW(sequence.next(), runtime::RuntimeError);
  EXPECT_EQ(runner->chunk_sizes, (std::vector<int>{4, 4}));
  EXPECT_EQ(runner->input_semaphore->value(), 4);
}

TEST_F(ItemDispatchTest, AnUnsplitItemIsTheModelsOutputAndLaterItemsAreOnlyRead) {
  auto runner = make_runner(4);
  ItemDispatch dispatch(*runner, true);
  auto sequence = dispatch.predict_iterator(
      responses({response_of({predict_item(4)}), response_of({predict_item(1, "item-2")})}, /*end_marker=*/true));
  auto first = sequence.next();
  ASSERT_TRUE(first && !first->is_end());
  EXPECT_EQ(first->value().SerializeAsString(), DispatchRunner::echo(predict_item(4)).SerializeAsString());
  ASSERT_TRUE(sequence.next()->is_end());
  EXPECT_EQ(sequence.next(), std::nullopt);  // item-2 read and skipped; the marker ends the responses
  EXPECT_EQ(runner->chunk_sizes, (std::vector<int>{4}));
}

TEST_F(ItemDispatchTest, OneItemPerResponse) {
  auto runner = make_runner(4);
  ItemDispatch dispatch(*runner, true);
  for (auto response : {response_of({}), response_of({predict_item(1), predict_item(1)})}) {
    auto input = responses({response});
    auto sequence = dispatch.predict_iterator(std::move(input));
    try {
      sequence.next();
      ADD_FAILURE() << "no error";
    } catch (const runtime::Error& e) {
      EXPECT_STREQ(e.what(), "Expected one item. Please contact support@brevanta.com");
    }
  }
}

// The dump of a malformed response, written to standard output, hides the
// secrets of a running task that its items quote (the task's registration
// with the process logger), not only the runner's credential.
TEST_F(ItemDispatchTest, TheDumpOfAMalformedResponseHidesARunningTasksSecrets) {
  const std::string key = "taskKEYq7Zx";
  const std::string password = "camPASSw0rd";
  const brevanta::logging::LogSecrets running_task(
      TaskSecrets("rtsp://cam:" + password + "@cam.example/s?sig=SIGvalue99", key).pieces());
  auto runner = make_runner(4);
  ItemDispatch dispatch(*runner, true);
  auto input = responses({response_of({predict_item(1, "item-" + key), predict_item(1, "item-" + password)})});
  auto sequence = dispatch.predict_iterator(std::move(input));
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(sequence.next(), runtime::Error);
  const std::string dumped = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(dumped.find("item-***"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(key), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(password), std::string::npos) << dumped;
}

TEST_F(ItemDispatchTest, GeneratePassesMergeChunksInOrder) {
  auto runner = make_runner(2);
  runner->outputs_per_first_input = {{"in-0", 3}, {"in-2", 1}};
  ItemDispatch dispatch(*runner, true);
  api::RunnerItem item = predict_item(4);
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_STREAMING);
  const Pulled pulled = pull_all(dispatch.generate_iterator(responses({response_of({item})})));
  ASSERT_TRUE(pulled.ended_with_marker);
  ASSERT_EQ(pulled.outputs.size(), 3u);
  EXPECT_EQ(output_ids(pulled.outputs[0]), (std::vector<std::string>{"in-0-0", "in-1-0", "in-2-0", "in-3-0"}));
  EXPECT_EQ(output_ids(pulled.outputs[1]), (std::vector<std::string>{"in-0-1", "in-1-1"}));
  EXPECT_EQ(output_ids(pulled.outputs[2]), (std::vector<std::string>{"in-0-2", "in-1-2"}));
  EXPECT_LE(runner->inside_most.load(), 2);
  EXPECT_EQ(runner->input_semaphore->value(), 2);
}

// A lone worker runs the model on the main thread: a Ctrl-C during a model
// call cannot end that call, but no further call of the item starts (no
// further predict chunk, no further generate step of any chunk); the item
// fails with the interrupt, its permits back.
TEST_F(ItemDispatchTest, NoModelCallStartsAfterAnInterruptOfTheMainThread) {
  for (const api::RunnerMethodType method : {api::UNARY_UNARY, api::UNARY_STREAMING}) {
    SCOPED_TRACE(api::RunnerMethodType_Name(method));
    auto runner = make_runner(2);
    runner->outputs_per_first_input = {{"in-0", 3}, {"in-2", 3}};
    runner->interrupt_on_call = 1;
    ItemDispatch dispatch(*runner, true);
    api::RunnerItem item = predict_item(6);
    item.mutable_processing_info()->set_runner_method_type(method);
    auto input = responses({response_of({item})});
    OutputSequence sequence = method == api::UNARY_UNARY ? dispatch.predict_iterator(std::move(input))
                                                         : dispatch.generate_iterator(std::move(input));
    EXPECT_THROW(sequence.next(), runtime::Interrupt);
    EXPECT_EQ(runner->model_calls.load(), 1);
    EXPECT_EQ(runner->input_semaphore->value(), 2);
    runtime::clear_interrupt();
  }
}

// Without per-request permits the first chunk would hold the whole
// semaphore while the same worker asks for the second chunk's permits.
TEST_F(ItemDispatchTest, ASplitGenerateItemNeverWaitsForItsOwnPermits) {
  auto runner = make_runner(2);
  runner->outputs_per_first_input = {{"in-0", 2}, {"in-2", 2}};
  ItemDispatch dispatch(*runner, true);
  api::RunnerItem item = predict_item(4);
  auto done = std::async(std::launch::async, [&] {
    auto input = responses({response_of({item})});
    return pull_all(dispatch.generate_iterator(std::move(input))).outputs.size();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    runner->input_semaphore->release(1000);  // unblock the stuck worker so the test ends
    done.wait();
    FAIL() << "the split generate item waited for its own permits";
  }
  EXPECT_EQ(done.get(), 2u);
  EXPECT_LE(runner->inside_most.load(), 2);
  EXPECT_EQ(runner->input_semaphore->value(), 2);
}

TEST_F(ItemDispatchTest, GeneratePermitsComeBackOnFailureAndWhenGivenUp) {
  auto runner = make_runner(4);
  runner->outputs_per_first_input = {{"in-0", 3}};
  {
    ItemDispatch dispatch(*runner, true);
    auto sequence = dispatch.generate_iterator(responses({response_of({predict_item(3)})}));
    ASSERT_FALSE(sequence.next()->is_end());
    EXPECT_EQ(runner->input_semaphore->value(), 1);  // an unsplit item keeps them between outputs
  }  // given up early
  EXPECT_EQ(runner->input_semaphore->value(), 4);

  runner->generate_fails_at = 1;
  ItemDispatch dispatch(*runner, true);
  auto sequence = dispatch.generate_iterator(responses({response_of({predict_item(3)})}));
  ASSERT_FALSE(sequence.next()->is_end());
  EXPECT_THROW(sequence.next(), runtime::RuntimeError);
  EXPECT_EQ(runner->input_semaphore->value(), 4);
}

TEST_F(ItemDispatchTest, AutoAnnotationOnlyOnThePrimaryWorker) {
  auto runner = make_runner(4);
  ItemDispatch dispatch(*runner, /*is_primary_thread=*/false);
  auto sequence = dispatch.predict_iterator(responses({response_of({task_item("task-t1", "t1")})}));
  try {
    sequence.next();
    ADD_FAILURE() << "no error";
  } catch (const runtime::Error& e) {
    EXPECT_STREQ(e.what(), "Auto-annotation tasks can only be handled by the primary runner thread.");
  }
  EXPECT_TRUE(tasks.made.empty());
}

TEST_F(ItemDispatchTest, ANewTaskIsStartedStoredAndHandedOverUnderTheLock) {
  auto runner = make_runner(4);
  ItemDispatch dispatch(*runner, true);
  auto sequence = dispatch.predict_iterator(responses({response_of({task_item("task-t1-a", "t1")})}));
  auto first = sequence.next();
  ASSERT_TRUE(first && !first->is_end());
  EXPECT_EQ(first->value().multi_output_response().status().description(), "Auto-annotation task started.");
  ASSERT_EQ(tasks.made.size(), 1u);
  EXPECT_EQ(tasks.base_urls[0], runner->base());
  // Still held while the worker deals with the start output.
  bool locked_elsewhere = true;
  std::thread([&] {
    locked_elsewhere = !runner->auto_annotation_tasks_lock.try_lock();
    if (!locked_elsewhere) runner->auto_annotation_tasks_lock.unlock();
  }).join();
  EXPECT_TRUE(locked_elsewhere);
  ASSERT_TRUE(sequence.next()->is_end());
  std::lock_guard lock(runner->auto_annotation_tasks_lock);
  EXPECT_TRUE(runner->auto_annotation_tasks.contains("t1"));
}

TEST_F(ItemDispatchTest, ARunningTaskIsRefreshedADoneOneReplaced) {
  auto runner = make_runner(4);
  {
    ItemDispatch dispatch(*runner, true);
    pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t1-a", "t1")})})));
  }
  auto first = tasks.made.at(0);
  {
    ItemDispatch dispatch(*runner, true);
    const Pulled pulled = pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t1-b", "t1")})})));
    EXPECT_TRUE(pulled.outputs.empty());
    EXPECT_TRUE(pulled.ended_with_marker);
  }
  EXPECT_EQ(first->refreshed_with, std::vector<std::string>{"task-t1-b"});
  EXPECT_EQ(tasks.made.size(), 1u);

  first->done = true;
  {
    ItemDispatch dispatch(*runner, true);
    const Pulled pulled = pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t1-c", "t1")})})));
    EXPECT_EQ(pulled.outputs.size(), 1u);
  }
  ASSERT_EQ(tasks.made.size(), 2u);
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_EQ(first->waiting_stops.load(), 0);
  std::lock_guard lock(runner->auto_annotation_tasks_lock);
  EXPECT_EQ(runner->auto_annotation_tasks.find("t1")->second, tasks.made.at(1));
}

// Once the runner's stop flag is set, an item that would start a task (none
// under its id, or a done one) builds and starts none and hands nothing
// over: it fails with `TaskNotStartedWhileStopping`, which the work loop
// turns into a cancelled call, and leaves the table as it was. An item for
// a running task still only refreshes it.
TEST_F(ItemDispatchTest, AStoppingRunnerStartsNoTask) {
  auto runner = make_runner(4);
  {
    ItemDispatch dispatch(*runner, true);
    pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t1-a", "t1")})})));
    pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t2-a", "t2")})})));
  }
  ASSERT_EQ(tasks.made.size(), 2u);
  const auto running = tasks.made[0];
  const auto done = tasks.made[1];
  done->done = true;
  runner->_set_stop_flag();

  for (const auto& [item_id, task_id] : {std::pair{"task-t3-a", "t3"}, std::pair{"task-t2-b", "t2"}}) {
    SCOPED_TRACE(item_id);
    ItemDispatch dispatch(*runner, true);
    auto sequence = dispatch.predict_iterator(responses({response_of({task_item(item_id, task_id)})}));
    EXPECT_THROW(sequence.next(), TaskNotStartedWhileStopping);
  }
  EXPECT_EQ(tasks.made.size(), 2u);
  EXPECT_EQ(done->stops.load(), 0);
  {
    ItemDispatch dispatch(*runner, true);
    const Pulled pulled = pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t1-b", "t1")})})));
    EXPECT_TRUE(pulled.outputs.empty());
  }
  EXPECT_EQ(running->refreshed_with, std::vector<std::string>{"task-t1-b"});
  std::unique_lock lock(runner->auto_annotation_tasks_lock, std::try_to_lock);
  ASSERT_TRUE(lock.owns_lock());  // released on the refusal
  EXPECT_EQ(runner->auto_annotation_tasks.size(), 2u);
  EXPECT_EQ(runner->auto_annotation_tasks.find("t2")->second, done);
}

// A done task whose destructor (which in a real task joins the task thread
// and waits for uploads) notes whether the runner's task table was held.
class DoneProbeTask final : public AutoAnnotationTask {
 public:
  DoneProbeTask(std::mutex& table_lock, std::atomic<int>& destroyed_with_table_held, std::atomic<int>& destroyed)
      : AutoAnnotationTask("task-t3-a"),
        table_lock_(table_lock),
        held_(destroyed_with_table_held),
        destroyed_(destroyed) {}
  ~DoneProbeTask() override {
    bool held = false;
    std::thread([&] {  // asked from another thread: this one may hold it
      held = !table_lock_.try_lock();
      if (!held) table_lock_.unlock();
    }).join();
    if (held) ++held_;
    ++destroyed_;
  }
  bool is_done() const noexcept override { return true; }
  api::RunnerItemOutput start() override { return {}; }
  void stop(bool, bool) override {}

 private:
  std::mutex& table_lock_;
  std::atomic<int>& held_;
  std::atomic<int>& destroyed_;
};

TEST_F(ItemDispatchTest, AReplacedDoneTaskGoesAfterTheTableIsReleased) {
  auto runner = make_runner(4);
  std::atomic<int> held{0};
  std::atomic<int> destroyed{0};
  {
    std::lock_guard lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.insert_or_assign(
        "t3", std::make_shared<DoneProbeTask>(runner->auto_annotation_tasks_lock, held, destroyed));
  }
  {
    ItemDispatch dispatch(*runner, true);
    const Pulled pulled = pull_all(dispatch.predict_iterator(responses({response_of({task_item("task-t3-b", "t3")})})));
    EXPECT_EQ(pulled.outputs.size(), 1u);
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(held.load(), 0);
}

TEST_F(ItemDispatchTest, ATaskWhoseStartFailsIsStoppedAndNotStored) {
  auto runner = make_runner(4);
  tasks.next_start_error = [] { throw runtime::RuntimeError("probe failed"); };
  ItemDispatch dispatch(*runner, true);
  auto sequence = dispatch.predict_iterator(responses({response_of({task_item("task-t2", "t2")})}));
  EXPECT_THROW(sequence.next(), runtime::RuntimeError);
  ASSERT_EQ(tasks.made.size(), 1u);
  EXPECT_EQ(tasks.made[0]->stops.load(), 1);
  std::unique_lock lock(runner->auto_annotation_tasks_lock, std::try_to_lock);
  ASSERT_TRUE(lock.owns_lock());  // released on the failure path
  EXPECT_FALSE(runner->auto_annotation_tasks.contains("t2"));
}

// A platform may echo the runner's credential in a task id: the warning about
// a failed start whose stop failed too masks it, as every other line does.
TEST_F(ItemDispatchTest, TheFailedStartWarningMasksAnEchoedCredentialInTheTaskId) {
  brevanta::logging::testing::LogCapture capture;
  auto runner = make_runner(4);
  const std::string pat = test_runner_options(&factory).pat;
  tasks.next_start_error = [] { throw runtime::RuntimeError("probe failed"); };
  tasks.next_stop_error = [] { throw runtime::RuntimeError("stop failed"); };
  ItemDispatch dispatch(*runner, true);
  auto sequence = dispatch.predict_iterator(responses({response_of({task_item("task-t3", "t3-" + pat)})}));
  EXPECT_THROW(sequence.next(), runtime::RuntimeError);
  ASSERT_TRUE(capture.contains("after its failed start raised an exception"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.line.find(pat), std::string::npos) << line.line;
}

}  // namespace
}  // namespace brevanta_protocol
