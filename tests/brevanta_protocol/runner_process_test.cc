// The example runner as a process against the fake platform: how SIGTERM and
// SIGINT end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child_process.h"
#include "support/fake_platform.h"

namespace {

using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using runtime::ChildProcess;
using runtime::ExitStatus;

constexpr auto kLong = std::chrono::seconds(60);
// Generous for a loaded machine; an idle runner takes about a second.
constexpr auto kExitBound = std::chrono::seconds(20);

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Starts the example runner against `platform`, with 4 workers, no health
// server and `extra` arguments; its output goes to this test's output.
ChildProcess start_runner(const FakePlatform& platform, const std::vector<std::string>& extra = {}) {
  ScopedEnv base("BREVANTA_API_BASE", platform.base_url());
  ScopedEnv pat("BREVANTA_PAT", "test-pat-not-a-secret");
  ScopedEnv user("BREVANTA_USER_ID", "user-1");
  runtime::SpawnOptions options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.stdin_null = true;
  std::vector<std::string> command{BREVANTA_ECHO_RUNNER, "--runner-id", "runner-1", "--nodepool-id", "pool-1",
                                   "--compute-cluster-id", "cluster-1", "--num-parallel-polls", "4",
                                   "--health-port", "0"};
  command.insert(command.end(), extra.begin(), extra.end());
  return ChildProcess::spawn(command, options);
}

TEST(RunnerProcessTest, IdleRunnerEndsOnSignal) {
  const struct {
    const char* name;
    const char* process_cleanup;
    bool sigint;
    ExitStatus expected;
  } cases[] = {
      {"SIGTERM", "false", false, ExitStatus::exited(0)},
      {"SIGTERM with the init-process duties", "true", false, ExitStatus::exited(0)},
      {"SIGINT", "false", true, ExitStatus::exited(130)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakePlatform platform;
    ScopedEnv cleanup("BREVANTA_ENABLE_PROCESS_CLEANUP", row.process_cleanup);
    ChildProcess runner = start_runner(platform);
    // Every worker and the control connection are waiting for work.
    ASSERT_TRUE(platform.wait_for_work_streams(4, kLong)) << "the runner did not poll";
    ASSERT_TRUE(platform.wait_for_control_streams(1, kLong)) << "no control connection";

    ASSERT_EQ(::kill(runner.pid(), row.sigint ? SIGINT : SIGTERM), 0);
    const std::optional<ExitStatus> status = runner.wait(kExitBound);
    ASSERT_TRUE(status.has_value()) << "the runner did not end in time";
    EXPECT_EQ(*status, row.expected);
  }
}

// Hands one predict item per work stream, each with a new id, and keeps what
// comes back per item id, and when.
class ItemScript {
 public:
  using Time = std::chrono::steady_clock::time_point;

  void operator()(StreamHandle& stream) {
    const std::string id = "item-" + std::to_string(next_id_++);
    {
      std::lock_guard lock(mu_);
      sent_at_[id] = std::chrono::steady_clock::now();
    }
    brevanta::api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(brevanta::api::SUCCESS);
    auto* item = response.add_runner_items();
    item->set_id(id);
    item->mutable_processing_info()->set_runner_method_type(brevanta::api::UNARY_UNARY);
    item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(id);
    if (!stream.write(response)) return;
    while (auto request = stream.read()) {
      std::lock_guard lock(mu_);
      ++answers_[request->runner_item_id()];
    }
    stream.finish();
  }
  std::map<std::string, int> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // Waits (up to `timeout`) until an item handed out at least `age` ago is
  // still unanswered: the model is busy with it.
  bool wait_for_item_older_than(std::chrono::milliseconds age, std::chrono::seconds timeout) {
    const Time deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        const Time now = std::chrono::steady_clock::now();
        for (const auto& [id, sent] : sent_at_) {
          if (now - sent >= age && !answers_.contains(id)) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::atomic<int> next_id_{0};
  std::mutex mu_;
  std::map<std::string, int> answers_;   // guarded by mu_
  std::map<std::string, Time> sent_at_;  // guarded by mu_
};

TEST(RunnerProcessTest, SigtermWithItemsInFlightAnswersNoItemTwice) {
  FakePlatform platform;
  auto script = std::make_shared<ItemScript>();
  platform.set_default_work_script([script](StreamHandle& stream) { (*script)(stream); });
  // Each item takes 500 ms, as a model would.
  ChildProcess runner = start_runner(platform, {"--predict-delay-ms", "500"});
  // Items flow through all four workers.
  ASSERT_TRUE(platform.wait_for_work_streams(20, kLong)) << "items did not flow";
  // The signal lands while the model works on an item (100 ms in, 400 ms to go).
  ASSERT_TRUE(script->wait_for_item_older_than(std::chrono::milliseconds(100), std::chrono::seconds(60)))
      << "no item was in the model";
  runner.terminate();
  const std::optional<ExitStatus> status = runner.wait(kExitBound);
  ASSERT_TRUE(status.has_value()) << "the runner did not end in time";
  EXPECT_EQ(*status, ExitStatus::exited(0));

  platform.shutdown();
  int answered = 0;
  for (const auto& [id, count] : script->answers()) {
    EXPECT_EQ(count, 1) << id << " answered " << count << " times";
    answered += id.empty() ? 0 : 1;
  }
  EXPECT_GE(answered, 12);
}

}  // namespace
