// stop and force_stop: the order of their steps, what each waits for, and
// that every step runs even when one fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevanta_protocol/base_runner.h"
#include "runtime/clock.h"
#include "runtime/errors.h"
#include "runtime/signals.h"
#include "runtime/event.h"
#include "runtime/thread_pool_executor.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::testing::LogCapture;
using test_support::FakeStubFactory;
using test_support::TestRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::seconds(30);

// What happened, in order, across the tasks, calls and the log.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

class RecordingTask final : public AutoAnnotationTask {
 public:
  RecordingTask(std::string item_id, Journal& journal, bool fails)
      : AutoAnnotationTask(std::move(item_id)), journal_(journal), fails_(fails) {}
  bool is_done() const noexcept override { return false; }
  brevanta::api::RunnerItemOutput start() override { return {}; }
  void stop(bool wait, bool) override {
    journal_.add(item_id + (wait ? " stop wait" : " stop no-wait"));
    if (wait && on_waiting_stop) on_waiting_stop();
    if (fails_) throw runtime::RuntimeError("task " + item_id + " cannot stop");
  }

  // Runs inside a waiting stop (a task that takes long to end); set before use.
  std::function<void()> on_waiting_stop;

 private:
  Journal& journal_;
  bool fails_;
};

class RecordingCall final : public CancellableCall {
 public:
  explicit RecordingCall(Journal& journal) : journal_(journal) {}
  void cancel() noexcept override { journal_.add("call cancelled"); }

 private:
  Journal& journal_;
};

class BaseRunnerLifecycleTest : public ::testing::Test {
 protected:
  BaseRunnerLifecycleTest() : runner(test_support::test_runner_options(&factory)) {
    add_task("task-a", false);
    add_task("task-b", true);
    add_task("task-c", false);
    runner._register_stream(std::make_shared<RecordingCall>(journal));
  }
  void add_task(const std::string& task_id, bool fails) {
    std::lock_guard lock(runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.insert_or_assign(task_id,
                                                  std::make_shared<RecordingTask>(task_id, journal, fails));
  }

  FakeStubFactory factory;
  TestRunner runner;
  Journal journal;
};

TEST_F(BaseRunnerLifecycleTest, EveryStepRunsAndTheFirstFailurePassesOn) {
  struct Row {
    const char* name;
    bool force;
    const char* line;
    const char* stop_kind;
  };
  for (const Row& row : {Row{"stop", false, "Stopping runner...", " stop wait"},
                         Row{"force_stop", true, "Force stopping runner...", " stop no-wait"}}) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    auto pool = std::make_shared<runtime::ThreadPoolExecutor>(1, "lifecycle-test");
    runner.pool.store(pool);
    HealthProbeRequestHandler::is_alive = true;
    runner.is_stop = false;  // each row must set it itself

    try {
      row.force ? runner.force_stop() : runner.stop();
      ADD_FAILURE() << "the failing task's error did not pass on";
    } catch (const runtime::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "task task-b cannot stop");
    }

    EXPECT_TRUE(runner.is_stop);
    EXPECT_FALSE(HealthProbeRequestHandler::is_alive);
    std::string s = row.stop_kind;
    EXPECT_THAT(journal.get(), ElementsAre("task-a" + s, "task-b" + s, "task-c" + s, "call cancelled"));
    EXPECT_THROW(pool->submit([] {}), runtime::RuntimeError);  // shut down all the same
    EXPECT_EQ(logs.messages().front(), row.line);
    EXPECT_TRUE(logs.contains("Failed to stop an auto annotation task while stopping runner"));
    // The table and the registry keep their entries.
    EXPECT_EQ(runner.auto_annotation_tasks.size(), 3u);
    EXPECT_EQ(runner._active_streams.size(), 1u);
    journal.events.clear();
  }
}

TEST_F(BaseRunnerLifecycleTest, StopWaitsForTheWorkersAndForceStopDoesNot) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force_stop" : "stop");
    auto pool = std::make_shared<runtime::ThreadPoolExecutor>(1, "lifecycle-test");
    runner.pool.store(pool);
    runtime::Event release;
    std::atomic<bool> worker_ended{false};
    runtime::Event worker_started;
    runtime::Future<void> running = pool->submit([&] {
      worker_started.set();
      release.wait(kLong);
      worker_ended = true;
    });
    runtime::Future<void> queued = pool->submit([] {});
    ASSERT_TRUE(worker_started.wait(kLong));

    std::thread releaser;
    if (!force) {
      // stop blocks on the worker; let it go only once stop is waiting.
      releaser = std::thread([&] {
        while (!runner.is_stop) std::this_thread::yield();
        release.set();
      });
    }
    EXPECT_THROW(force ? runner.force_stop() : runner.stop(), runtime::RuntimeError);
    if (force) {
      EXPECT_FALSE(worker_ended);  // not waited for
      EXPECT_TRUE(queued.cancelled());
      release.set();
    } else {
      EXPECT_TRUE(worker_ended);  // waited for
      EXPECT_FALSE(queued.cancelled());
      releaser.join();
    }
    running.wait(kLong);
    pool->shutdown();
    journal.events.clear();
  }
}

TEST_F(BaseRunnerLifecycleTest, StopWakesTheWaitsThatWatchTheFlag) {
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = runner._wait_unless_stopped(std::chrono::hours(1)); });
  EXPECT_THROW(runner.stop(), runtime::RuntimeError);
  waiter.join();
  EXPECT_TRUE(woke);
}

// The graceful stop waits for each task without holding the task table, so a
// forced stop behind it (a Ctrl-C) stops every task at once; a task added
// while the graceful stop waits is stopped by it too, and none twice by it.
TEST(BaseRunnerStopTest, AForcedStopGetsPastAGracefulStopThatWaitsForATask) {
  FakeStubFactory factory;
  TestRunner runner(test_support::test_runner_options(&factory));
  Journal journal;
  runtime::Event waiting;
  runtime::Event release;
  auto add_task = [&](const std::string& task_id) {
    auto task = std::make_shared<RecordingTask>(task_id, journal, false);
    std::lock_guard lock(runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.insert_or_assign(task_id, task);
    return task;
  };
  add_task("task-a")->on_waiting_stop = [&] {
    waiting.set();
    release.wait(kLong);
  };
  add_task("task-b");

  auto graceful = std::async(std::launch::async, [&] { runner.stop(); });
  ASSERT_TRUE(waiting.wait(kLong));
  auto forced = std::async(std::launch::async, [&] { runner.force_stop(); });
  const bool forced_at_once = forced.wait_for(kLong) == std::future_status::ready;
  add_task("task-c");
  release.set();
  graceful.get();
  forced.get();
  EXPECT_TRUE(forced_at_once) << "force_stop waited for the graceful stop";
  EXPECT_THAT(journal.get(), ElementsAre("task-a stop wait", "task-a stop no-wait", "task-b stop no-wait",
                                         "task-b stop wait", "task-c stop wait"));
}

TEST(BaseRunnerStopTest, RunnerWithoutPoolOrTasksStopsQuietlyAndRepeatedly) {
  FakeStubFactory factory;
  TestRunner runner(test_support::test_runner_options(&factory));
  LogCapture logs;
  EXPECT_NO_THROW(runner.stop());
  EXPECT_NO_THROW(runner.stop());
  EXPECT_NO_THROW(runner.force_stop());
  EXPECT_THAT(logs.messages(), ElementsAre("Stopping runner...", "Stopping runner...", "Force stopping runner..."));
  EXPECT_TRUE(brevanta::logging::raise_exceptions());  // the guard put the switch back
}

// Stops the runner, as a SIGTERM would, in the main thread's second pause
// between the starts of two workers; every other pause returns at once.
class StopWhileWorkersStartSleeper final : public runtime::Sleeper {
 public:
  void sleep_for(runtime::Duration) override {
    if (runtime::is_main_thread() && ++main_pauses_ == 2) runner->stop();
  }
  BaseRunner* runner = nullptr;  // set before use

 private:
  int main_pauses_ = 0;  // main thread only
};

// The pool refuses the next worker: the end of a stop that was asked for.
TEST(BaseRunnerStartTest, AStopWhileTheWorkersStartIsANormalEnd) {
  FakeStubFactory factory;
  StopWhileWorkersStartSleeper sleeper;
  BaseRunnerOptions options = test_support::test_runner_options(&factory);
  options.num_parallel_polls = 4;
  options.timing.sleeper = &sleeper;
  TestRunner runner(std::move(options));
  sleeper.runner = &runner;
  EXPECT_NO_THROW(runner._long_poll_loop());
  EXPECT_TRUE(runner.is_stop);
}

// A runner whose work loop ends at once, without a stop: returning, or
// failing.
class LoopEndsRunner final : public TestRunner {
 public:
  LoopEndsRunner(BaseRunnerOptions options, bool fails) : TestRunner(std::move(options)), fails_(fails) {}
  void _long_poll_loop() override {
    if (fails_) throw runtime::RuntimeError("the loop failed");
  }

 private:
  bool fails_;
};

// The child's side of the test below: the setting is read when the library
// loads, so the child process starts with it off.
void start_without_control_connection_child() {
  if (BREVANTA_CONTROL_CHANNEL_ENABLE) {
    std::fprintf(stderr, "the control connection is on\n");
    std::_Exit(2);
  }
  for (const bool fails : {false, true}) {
    FakeStubFactory factory;
    LoopEndsRunner runner(test_support::test_runner_options(&factory), fails);
    try {
      runner.start();
    } catch (const runtime::RuntimeError&) {
    }
    if (!runner.is_stop) {
      std::fprintf(stderr, "start() left a runner that is not stopped (loop %s)\n", fails ? "failed" : "returned");
      std::_Exit(1);
    }
  }
  std::fprintf(stderr, "every returned start() left a stopped runner\n");
  std::_Exit(0);
}

TEST(BaseRunnerStartTest, AReturnedStartLeavesAStoppedRunnerWithoutTheControlConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("BREVANTA_CONTROL_CHANNEL_ENABLE", "false", 1);
  EXPECT_EXIT(start_without_control_connection_child(), ::testing::ExitedWithCode(0),
              HasSubstr("every returned start() left a stopped runner"));
  ::unsetenv("BREVANTA_CONTROL_CHANNEL_ENABLE");
}

}  // namespace
}  // namespace brevanta_protocol
