// The item-abort registry: recording, duplicates, abort jobs, callbacks and
// the stop of the task an item created.
#include "brevanta_protocol/item_abort_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/base_runner.h"
#include "support/fake_auto_annotation_task.h"
#include "runtime/exit_hooks.h"
#include "support/log_capture.h"
#include "support/process_census.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::Level;
using brevanta::logging::testing::LogCapture;
using test_support::FakeAutoAnnotationTask;
using test_support::FakeStubFactory;
using test_support::test_runner_options;
using test_support::TestRunner;

// Records the ids its callback receives; waits for them with a bound.
struct CallbackLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;

  ItemAbortCallback callback() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu);
      ids.push_back(id);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ids.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// Threads of this process whose name begins with "abort-".
int abort_thread_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("abort-")) ++count;
  }
  return count;
}

// What a `LockProbeTask`'s destructor saw.
struct DestructionProbe {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> table_held_while_destroyed{false};
};

// A task whose destructor (which in a real task joins the task thread and
// waits for uploads) notes whether the runner's task table was held meanwhile.
class LockProbeTask final : public AutoAnnotationTask {
 public:
  LockProbeTask(std::string item_id, std::mutex& table_lock)
      : AutoAnnotationTask(std::move(item_id)), table_lock_(table_lock) {}
  ~LockProbeTask() override {
    // Asked from another thread: the destroying thread may be the holder.
    bool held = false;
    std::thread([&] {
      held = !table_lock_.try_lock();
      if (!held) table_lock_.unlock();
    }).join();
    probe->table_held_while_destroyed = held;
    probe->destroyed = true;
  }
  bool is_done() const noexcept override { return false; }
  brevanta::api::RunnerItemOutput start() override { return {}; }
  void stop(bool, bool) override {}

  const std::shared_ptr<DestructionProbe> probe = std::make_shared<DestructionProbe>();

 private:
  std::mutex& table_lock_;
};

class ItemAbortRegistryTest : public ::testing::Test {
 protected:
  // No callback of a finished test may outlive its fixture.
  void TearDown() override { register_item_abort_callback({}); }
  // Ids unique across the tests of this process (the registry is global).
  std::string fresh(const std::string& stem) { return stem + "-" + std::to_string(counter_++); }

  // Destroyed last: the runner waits for its jobs, which may still use it.
  CallbackLog log;
  FakeStubFactory factory;
  TestRunner runner{test_runner_options(&factory)};

 private:
  static inline int counter_ = 0;
};

// Until a callback is registered, the default one is in place: checked in a
// fresh child process, so that it holds whatever ran before and in every
// repetition.
TEST(ItemAbortRegistryDefaultTest, DefaultCallbackLogsOnAPoolThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeStubFactory factory;
        auto runner = std::make_unique<TestRunner>(test_runner_options(&factory));
        LogCapture capture;
        _trigger_abort(*runner, "item-default");
        const bool logged =
            capture.contains("Abort item id 'item-default'") &&
            capture.wait_for("Item item-default was cancelled, but abort callback not implemented for this model");
        std::fprintf(stderr, "default callback logged: %s\n", logged ? "yes" : "no");
        // Leaves at once: the runner and the pool stay as they are.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("default callback logged: yes\n"));
}

// The default callback names the cancelled id: an id that echoes the runner's
// credential is logged masked (in a fresh child, where the default is in
// place).
TEST(ItemAbortRegistryDefaultTest, TheDefaultCallbacksLineMasksAnEchoedCredential) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeStubFactory factory;
        auto runner = std::make_unique<TestRunner>(test_runner_options(&factory));
        const std::string pat = test_runner_options(&factory).pat;
        LogCapture capture;
        _trigger_abort(*runner, "item-" + pat);
        const bool logged = capture.wait_for("was cancelled, but abort callback not implemented for this model");
        bool leaked = false;
        for (const auto& line : capture.lines()) leaked = leaked || line.line.find(pat) != std::string::npos;
        std::fprintf(stderr, "default callback logged: %s, credential shown: %s\n", logged ? "yes" : "no",
                     leaked ? "yes" : "no");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("default callback logged: yes, credential shown: no\n"));
}

TEST_F(ItemAbortRegistryTest, IgnoredIdsRecordNothing) {
  LogCapture capture;
  register_item_abort_callback(log.callback());
  _trigger_abort(runner, "");
  EXPECT_FALSE(_is_recently_aborted(""));

  // With no callback only "task-" ids count.
  register_item_abort_callback({});
  const std::string plain = fresh("item");
  _trigger_abort(runner, plain);
  EXPECT_FALSE(_is_recently_aborted(plain));
  EXPECT_FALSE(capture.contains("Abort item id"));
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(ItemAbortRegistryTest, RecordsOnceAndRunsOneJob) {
  LogCapture capture;
  register_item_abort_callback(log.callback());
  const std::string id = fresh("item");
  _trigger_abort(runner, id);
  _trigger_abort(runner, id);
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_TRUE(_is_recently_aborted(id));
  EXPECT_EQ(capture.count("Abort item id '" + id + "'"), 1u);
  EXPECT_EQ(capture.count("Skipping duplicate abort for item_id " + id), 1u);
  shutdown_abort_executor();  // waits for nothing; the job has already run
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{id});
}

TEST_F(ItemAbortRegistryTest, ForgetsAnIdAfterAThousandNewerOnes) {
  register_item_abort_callback([](const std::string&) {});
  const std::string first = fresh("old");
  _trigger_abort(runner, first);
  for (int i = 0; i < 999; ++i) _trigger_abort(runner, fresh("filler"));
  EXPECT_TRUE(_is_recently_aborted(first));
  _trigger_abort(runner, fresh("filler"));
  EXPECT_FALSE(_is_recently_aborted(first));

  register_item_abort_callback(log.callback());
  _trigger_abort(runner, first);  // recorded anew, and a new job runs
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_TRUE(_is_recently_aborted(first));
}

TEST_F(ItemAbortRegistryTest, StopsOnlyTheTaskTheSameItemCreated) {
  LogCapture capture(Level::debug);
  register_item_abort_callback(log.callback());
  auto task = std::make_shared<FakeAutoAnnotationTask>("task-abc-1");
  {
    std::lock_guard lock(runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.insert_or_assign("abc", task);
  }
  // Another suffix: the task keeps running and stays; the callback is called.
  _trigger_abort(runner, "task-abc-2");
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_TRUE(capture.contains(
      "Ignoring request to stop auto-annotation task with ID 'abc' because cancellation item_id task-abc-2 does not "
      "match current task item_id task-abc-1."));
  EXPECT_EQ(task->stops.load(), 0);

  // The very item: stopped without waiting and removed, before the callback.
  _trigger_abort(runner, "task-abc-1");
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_TRUE(capture.contains("Stopping auto-annotation task 'abc'"));
  EXPECT_EQ(task->stops.load(), 1);
  EXPECT_EQ(task->waiting_stops.load(), 0);
  std::lock_guard lock(runner.auto_annotation_tasks_lock);
  EXPECT_FALSE(runner.auto_annotation_tasks.contains("abc"));
}

TEST_F(ItemAbortRegistryTest, TheCancelledTaskGoesAfterTheTableIsReleased) {
  register_item_abort_callback(log.callback());
  auto task = std::make_shared<LockProbeTask>("task-probe-1", runner.auto_annotation_tasks_lock);
  auto probe = task->probe;
  {
    std::lock_guard lock(runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.insert_or_assign("probe", std::move(task));
  }
  _trigger_abort(runner, "task-probe-1");  // the job holds the last reference
  ASSERT_TRUE(log.wait_for(1));
  // The job lets the task go after the callback.
  ASSERT_TRUE(test_support::eventually([&] { return probe->destroyed.load(); }));
  EXPECT_FALSE(probe->table_held_while_destroyed.load());
}

TEST_F(ItemAbortRegistryTest, FailuresOfEitherPartAreLoggedAndTheJobGoesOn) {
  LogCapture capture;
  // A malformed task id: warning with the trace, the callback still runs.
  register_item_abort_callback(log.callback());
  _trigger_abort(runner, "task-");
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_TRUE(capture.wait_for("Stopping auto-annotation task raised exception for item_id task-"));

  // A callback that throws: one warning, and the next job runs normally.
  register_item_abort_callback([](const std::string&) { throw runtime::RuntimeError("boom"); });
  const std::string failing = fresh("item");
  _trigger_abort(runner, failing);
  EXPECT_TRUE(capture.wait_for("Abort callback raised exception for item_id " + failing));
  register_item_abort_callback(log.callback());
  _trigger_abort(runner, fresh("item"));
  EXPECT_TRUE(log.wait_for(2));
}

// A platform may echo the runner's credential in the id it cancels: the
// warning about a failing callback masks it, as the other lines do.
TEST_F(ItemAbortRegistryTest, TheFailingCallbackWarningMasksAnEchoedCredential) {
  LogCapture capture;
  const std::string pat = test_runner_options(&factory).pat;
  register_item_abort_callback([](const std::string&) { throw runtime::RuntimeError("boom"); });
  const std::string failing = fresh("item-" + pat);
  _trigger_abort(runner, failing);
  ASSERT_TRUE(capture.wait_for("Abort callback raised exception for item_id"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.line.find(pat), std::string::npos) << line.line;
}

// A malformed task id that echoes the runner's credential: the task part's
// warning masks it, in its text and in the trace of the error that names it.
TEST_F(ItemAbortRegistryTest, TheStoppingTaskWarningMasksAnEchoedCredentialInItsTrace) {
  LogCapture capture;
  const std::string pat = test_runner_options(&factory).pat;
  register_item_abort_callback(log.callback());
  const std::string malformed = "task--" + fresh(pat);
  _trigger_abort(runner, malformed);
  ASSERT_TRUE(log.wait_for(1));
  ASSERT_TRUE(capture.wait_for("Stopping auto-annotation task raised exception for item_id task--***"));
  EXPECT_TRUE(capture.contains("ValueError: Invalid format for auto annotation task item id 'task--***"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.line.find(pat), std::string::npos) << line.line;
}

// A task that registers its secrets with the process logger while it lives,
// as the video task does.
class SecretHoldingTask final : public AutoAnnotationTask {
 public:
  SecretHoldingTask(std::string item_id, const std::vector<std::string>& secrets)
      : AutoAnnotationTask(std::move(item_id)), registration_(secrets) {}
  ~SecretHoldingTask() override { *destroyed = true; }
  bool is_done() const noexcept override { return false; }
  brevanta::api::RunnerItemOutput start() override { return {}; }
  void stop(bool, bool) override {}
  std::vector<std::string> log_secrets() const override { return registration_.secrets(); }

  const std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);

 private:
  const brevanta::logging::LogSecrets registration_;
};

// The platform echoes a cancelled task's key and password in its item id.
// Once the task is gone its secrets stay masked while the runner remembers
// the id (a second cancel of it, a later id that echoes them), and only until
// the id is forgotten.
TEST_F(ItemAbortRegistryTest, ATasksSecretsStayMaskedWhileItsIdIsRemembered) {
  LogCapture capture(Level::debug);
  register_item_abort_callback(log.callback());
  const std::string key = "K3yOfSecretTask";
  const std::string password = "W0rdOfSecretTask";
  const std::string item_id = "task-secrettask-" + key + "." + password;
  auto task = std::make_shared<SecretHoldingTask>(item_id, std::vector<std::string>{key, password});
  const auto destroyed = task->destroyed;
  {
    std::lock_guard lock(runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.insert_or_assign("secrettask", std::move(task));
  }
  _trigger_abort(runner, item_id);
  ASSERT_TRUE(log.wait_for(1));
  ASSERT_TRUE(test_support::eventually([&] { return destroyed->load(); }));

  _trigger_abort(runner, item_id);
  _trigger_abort(runner, item_id + "-late");
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_TRUE(capture.contains("Skipping duplicate abort for item_id task-secrettask-***.***"));
  EXPECT_TRUE(capture.contains("Abort item id 'task-secrettask-***.***-late'"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.line.find(key), std::string::npos) << line.line;
    EXPECT_EQ(line.line.find(password), std::string::npos) << line.line;
  }

  // A thousand newer ids later both ids are forgotten, and so are the secrets.
  register_item_abort_callback([](const std::string&) {});
  for (int i = 0; i < 1000; ++i) _trigger_abort(runner, fresh("filler"));
  EXPECT_FALSE(_is_recently_aborted(item_id));
  EXPECT_EQ(brevanta::logging::mask_log_secrets(key), key);
}

TEST_F(ItemAbortRegistryTest, AJobKeepsTheCallbackItWasMadeWith) {
  // Blockers hold every worker of the abort pool; "later" is triggered behind
  // them under the first callback, the second callback is registered, and
  // only then are the workers let go. A job that read the registry's callback
  // when it runs would hand "later" to the second.
  constexpr int kWorkers = 4;  // the abort pool's size
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;         // guarded by mu
    bool opened = false;  // guarded by mu
  };
  // Shared with the jobs, which may still be returning when the test ends.
  auto hold = std::make_shared<Hold>();
  auto first = std::make_shared<CallbackLog>();
  auto second = std::make_shared<CallbackLog>();
  register_item_abort_callback([hold, first](const std::string& id) {
    if (id.starts_with("blocker")) {
      std::unique_lock lock(hold->mu);
      ++hold->held;
      hold->cv.notify_all();
      hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->opened; });
    }
    first->callback()(id);
  });
  for (int i = 0; i < kWorkers; ++i) _trigger_abort(runner, fresh("blocker"));
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->held == kWorkers; }));
  }
  const std::string later = fresh("later");
  _trigger_abort(runner, later);
  register_item_abort_callback([second](const std::string& id) { second->callback()(id); });
  {
    std::lock_guard lock(hold->mu);
    hold->opened = true;
    hold->cv.notify_all();
  }
  ASSERT_TRUE(first->wait_for(kWorkers + 1));
  EXPECT_THAT(first->snapshot(), ::testing::Contains(later));
  EXPECT_TRUE(second->snapshot().empty());
}

TEST_F(ItemAbortRegistryTest, ShutdownWithoutAPoolThenANewPool) {
  shutdown_abort_executor();
  shutdown_abort_executor();
  register_item_abort_callback(log.callback());
  _trigger_abort(runner, fresh("item"));
  ASSERT_TRUE(log.wait_for(1));
  shutdown_abort_executor();
  _trigger_abort(runner, fresh("item"));  // a new pool takes it
  EXPECT_TRUE(log.wait_for(2));

  // Shut-down pools are joined at exit: no "abort-" thread is left behind.
  shutdown_abort_executor();
  runtime::run_exit_hooks();
  EXPECT_EQ(abort_thread_count(), 0);
}

TEST(ItemIdContext, NoneOutsideAnItemAndPerThread) {
  EXPECT_EQ(get_item_id(), std::nullopt);
  auto token = _item_id_context().set(std::string("item-7"));
  EXPECT_EQ(get_item_id(), "item-7");
  std::optional<std::string> other = std::string("unset");
  std::thread([&] { other = get_item_id(); }).join();
  EXPECT_EQ(other, std::nullopt);
  _item_id_context().reset(token);
  EXPECT_EQ(get_item_id(), std::nullopt);
}

}  // namespace
}  // namespace brevanta_protocol
