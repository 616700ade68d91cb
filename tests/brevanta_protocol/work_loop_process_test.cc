// The example runner as a process against the fake platform: how its work
// loop ends on a signal (at once, quietly, without reconnecting).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevanta_protocol/utils/constants.h"
#include "runtime/child_process.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"

namespace {

namespace api = brevanta::api;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using runtime::ChildProcess;
using runtime::ExitStatus;

constexpr auto kLong = std::chrono::seconds(60);
// Generous for a loaded machine; the runner takes well under a second.
constexpr auto kExitBound = std::chrono::seconds(10);

using test_support::ScopedEnv;

// Starts the example runner against `platform` with `workers` workers and no
// health server; its log (standard error) is captured when `capture_log`
// (then it must be read before the child fills the pipe).
ChildProcess start_runner(const FakePlatform& platform, int workers, bool capture_log = true) {
  ScopedEnv base("BREVANTA_API_BASE", platform.base_url());
  ScopedEnv pat("BREVANTA_PAT", "test-pat-not-a-secret");
  ScopedEnv user("BREVANTA_USER_ID", "user-1");
  runtime::SpawnOptions options;
  options.capture_stdout = false;
  options.capture_stderr = capture_log;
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

// The resident set of process `pid` in KiB, or -1.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A platform that never ends a call: the runner answers items until the
// calls it has answered and let go reach its bound (`MAX_ENDING_CALLS`),
// then takes no more work; no answer is lost and memory stays flat. A
// SIGTERM then ends it once the stop's grace for those calls has passed.
TEST(WorkLoopProcessTest, CallsThePlatformNeverEndsStayBounded) {
  constexpr int kItems = 400;
  constexpr int kWorkers = 4;
  constexpr int kBound = static_cast<int>(brevanta_protocol::MAX_ENDING_CALLS);
  // Declared before the platform, whose scripts use them until it is gone
  // (also when an assertion ends the test early).
  std::atomic<int> next_id{0};
  std::atomic<int> handed{0};
  std::atomic<int> answered{0};
  FakePlatform platform;
  platform.set_default_work_script([&](StreamHandle& s) {
    const int n = next_id++;
    if (n >= kItems) {
      s.wait_cancelled();  // idle polls, ended by the stop
      return;
    }
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::SUCCESS);
    auto* item = response.add_runner_items();
    item->set_id("held-" + std::to_string(n));
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("x");
    if (!s.write(response)) return;
    ++handed;
    while (s.read()) {
    }
    if (s.requests().size() == 2) ++answered;
    s.wait_cancelled();  // never finished here
  });
  auto open_calls = [&] {
    size_t open = 0;
    for (const auto& s : platform.work_streams()) open += s->wait_done(std::chrono::milliseconds(0)) ? 0 : 1;
    return open;
  };
  ChildProcess runner = start_runner(platform, kWorkers, /*capture_log=*/false);
  ASSERT_TRUE(platform.wait_for_work_streams(kBound / 4, std::chrono::seconds(120)));
  const long rss_early = rss_kib(runner.pid());
  ASSERT_TRUE(platform.wait_for_work_streams(kBound, std::chrono::seconds(120)));
  // A runner without the bound would take every item meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t handed_out = platform.work_streams().size();
  const size_t open_at_bound = open_calls();
  const long rss_at_bound = rss_kib(runner.pid());
  // The bound, one more per other worker, and the workers' own calls.
  EXPECT_LE(handed_out, static_cast<size_t>(kBound + 2 * kWorkers));
  EXPECT_LE(open_at_bound, static_cast<size_t>(kBound + 2 * kWorkers));

  runner.terminate();
  const auto status = runner.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the runner did not end after SIGTERM";
  EXPECT_EQ(*status, ExitStatus::exited(0));
  platform.shutdown();
  // No answer was lost: every item handed out got its output.
  EXPECT_GE(handed.load(), kBound);
  EXPECT_EQ(answered.load(), handed.load());
  std::printf("runner RSS: %ld KiB after %d items, %ld KiB at the bound (%zu items handed out, %zu calls open)\n",
              rss_early, kBound / 4, rss_at_bound, handed_out, open_at_bound);
}

}  // namespace
