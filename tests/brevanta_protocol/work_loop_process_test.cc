// The example runner as a process against the fake platform: how its work
// loop ends on a signal (at once, quietly, without reconnecting).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child_process.h"
#include "support/fake_platform.h"

namespace {

namespace api = brevanta::api;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using runtime::ChildProcess;
using runtime::ExitStatus;

constexpr auto kLong = std::chrono::seconds(60);
// Generous for a loaded machine; the runner takes well under a second.
constexpr auto kExitBound = std::chrono::seconds(10);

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

// Starts the example runner against `platform` with `workers` workers and no
// health server; its log (standard error) is captured.
ChildProcess start_runner(const FakePlatform& platform, int workers) {
  ScopedEnv base("BREVANTA_API_BASE", platform.base_url());
  ScopedEnv pat("BREVANTA_PAT", "test-pat-not-a-secret");
  ScopedEnv user("BREVANTA_USER_ID", "user-1");
  runtime::SpawnOptions options;
  options.capture_stdout = false;
  options.capture_stderr = true;
  options.stdin_null = true;
  return ChildProcess::spawn({BREVANTA_ECHO_RUNNER, "--runner-id", "runner-1", "--nodepool-id", "pool-1",
                              "--compute-cluster-id", "cluster-1", "--num-parallel-polls", std::to_string(workers),
                              "--health-port", "0"},
                             options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines logged from "Stopping runner..." on.
std::vector<std::string> lines_after_stop(const std::string& log) {
  std::vector<std::string> lines = lines_of(log);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Stopping runner...") != std::string::npos) return {lines.begin() + i, lines.end()};
  }
  return {};
}

// With one worker the loop runs on the main thread: SIGINT ends the long wait
// after CONN_DOES_NOT_EXIST at once, the worker opens no new call, and
// `start()` returns normally.
TEST(WorkLoopProcessTest, SigintEndsTheWaitAfterConnDoesNotExistOfALoneWorker) {
  FakePlatform platform;
  platform.enqueue_work_script([](StreamHandle& s) {
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::CONN_DOES_NOT_EXIST);
    s.write(response);
    s.wait_cancelled();
  });
  ChildProcess runner = start_runner(platform, 1);
  auto streams = platform.wait_for_work_streams(1, kLong);
  ASSERT_TRUE(streams) << "the runner did not poll";
  // The runner cancels the call right before its 300 s wait.
  ASSERT_TRUE((*streams)[0]->wait_cancelled(kLong));

  ASSERT_EQ(::kill(runner.pid(), SIGINT), 0);
  const auto sent = std::chrono::steady_clock::now();
  std::optional<runtime::CapturedOutput> output;
  try {
    output = runner.communicate(kExitBound);
  } catch (const runtime::TimeoutError&) {
    FAIL() << "the runner did not end within " << kExitBound.count() << " s of SIGINT";
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(output->status, ExitStatus::exited(0)) << output->stderr_data;
  EXPECT_LT(elapsed, std::chrono::duration<double>(kExitBound).count());
  EXPECT_EQ(platform.work_streams().size(), 1u) << "a call was opened after the interrupt";
  EXPECT_THAT(output->stderr_data, ::testing::HasSubstr("Worker thread interrupted, exiting."));
  std::printf("exited %.2f s after SIGINT\n", elapsed);
}

// A clean SIGTERM while items flow: no worker logs an error or warning, and
// nothing reconnects or makes a channel after the stop began.
TEST(WorkLoopProcessTest, ACleanSigtermEndsTheWorkersQuietly) {
  FakePlatform platform;
  std::atomic<int> next_id{0};
  platform.set_default_work_script([&next_id](StreamHandle& s) {
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::SUCCESS);
    auto* item = response.add_runner_items();
    item->set_id("item-" + std::to_string(next_id++));
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("x");
    if (!s.write(response)) return;
    while (s.read()) {
    }
    s.finish();
  });
  ChildProcess runner = start_runner(platform, 4);
  ASSERT_TRUE(platform.wait_for_work_streams(40, kLong)) << "items did not flow";
  // Past the workers' start-up (4 x 0.02 s), which a stop ends otherwise.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(platform.wait_for_work_streams(80, kLong)) << "items did not flow";

  runner.terminate();
  std::optional<runtime::CapturedOutput> output;
  try {
    output = runner.communicate(std::chrono::seconds(20));
  } catch (const runtime::TimeoutError&) {
    FAIL() << "the runner did not end in time";
  }
  EXPECT_EQ(output->status, ExitStatus::exited(0)) << output->stderr_data;
  const std::vector<std::string> after = lines_after_stop(output->stderr_data);
  ASSERT_FALSE(after.empty()) << output->stderr_data;
  const std::regex loud(R"(^\S+ \S+ (ERROR|WARNING|CRITICAL) )");
  for (const std::string& line : after) {
    // The control connection's own stop is not the work loop's.
    if (line.find("Control connection") != std::string::npos) continue;
    EXPECT_FALSE(std::regex_search(line, loud)) << line;
    EXPECT_EQ(line.find("Reconnecting"), std::string::npos) << line;
    EXPECT_EQ(line.find("Successfully created new gRPC channel."), std::string::npos) << line;
  }
}

}  // namespace
