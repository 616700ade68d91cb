// The example runner as a process against the fake platform: how SIGTERM and
// SIGINT end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/child_process.h"
#include "support/fake_platform.h"
#include "support/logged_runner.h"
#include "support/scoped_env.h"

namespace runtime {
// Shows a status in a failure as its return code ("0", "-15").
void PrintTo(const ExitStatus& status, std::ostream* os) { *os << status.to_string(); }
}  // namespace runtime

namespace {

using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using runtime::ChildProcess;
using runtime::ExitStatus;

constexpr auto kLong = std::chrono::seconds(60);
// Generous for a loaded machine; an idle runner takes about a second.
constexpr auto kExitBound = std::chrono::seconds(20);

using test_support::LoggedRunner;
using test_support::ScopedEnv;

// The runner's identity on the command line, and no health server.
const std::vector<std::string> kRunnerArgs = {"--runner-id", "runner-1", "--nodepool-id", "pool-1",
                                              "--compute-cluster-id", "cluster-1", "--health-port", "0"};

// The lines of `text` from the first that holds `marker` on.
std::vector<std::string> lines_from(const std::string& text, const std::string& marker) {
  std::vector<std::string> lines;
  std::size_t start = text.find(marker);
  if (start == std::string::npos) return lines;
  start = text.rfind('\n', start);
  start = start == std::string::npos ? 0 : start + 1;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// How many times `text` holds `fragment`.
int count_of(const std::string& text, const std::string& fragment) {
  int n = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) {
    ++n;
  }
  return n;
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The runner's arguments with `workers` polling workers.
std::vector<std::string> with_workers(int workers) {
  std::vector<std::string> args = kRunnerArgs;
  args.insert(args.end(), {"--num-parallel-polls", std::to_string(workers)});
  return args;
}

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

// A clean SIGTERM: the control connection ends with its info line only, and
// log lines name a worker by the OS thread id their prefix shows (not by a
// hash, which printed as a negative number).
TEST(RunnerProcessTest, ACleanSigtermEndsTheControlConnectionQuietlyAndLogLinesNameOsThreads) {
  FakePlatform platform;
  LoggedRunner runner(BREVANTA_ECHO_RUNNER, platform.base_url(), with_workers(4), {{"LOG_LEVEL", "DEBUG"}});
  ASSERT_TRUE(platform.wait_for_work_streams(4, kLong)) << "the runner did not poll";
  ASSERT_TRUE(platform.wait_for_control_streams(1, kLong)) << "no control connection";
  ASSERT_TRUE(runner.wait_for_output("Control connection established"));

  runner.process().terminate();
  const std::optional<ExitStatus> status = runner.process().wait(kExitBound);
  ASSERT_TRUE(status.has_value()) << "the runner did not end in time";
  EXPECT_EQ(*status, ExitStatus::exited(0));
  ASSERT_TRUE(runner.wait_for_output("Control connection stopped"));

  const std::string output = runner.output();
  for (const std::string& line : lines_from(output, "Stopping runner...")) {
    EXPECT_EQ(line.find("Control connection gRPC error"), std::string::npos) << line;
    EXPECT_EQ(line.find("Control connection error"), std::string::npos) << line;
  }
  const std::regex thread_line(R"(\[thread (\d+)\] .*for thread (-?\d+))");
  int named = 0;
  for (const std::string& line : lines_from(output, "")) {
    std::smatch match;
    if (!std::regex_search(line, match, thread_line)) continue;
    EXPECT_EQ(match[2].str(), match[1].str()) << line;
    ++named;
  }
  EXPECT_GE(named, 4) << output;
}

// A socket that accepts TCP connections (the kernel completes them) and never
// reads or answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The control thread is inside the creation of its call, which waits while
// gRPC connects to a platform that never answers: a stop must still end it
// at once. An idle runner takes about a second; the bound is generous for a
// loaded machine (the creation alone used to hold the exit for 16-17 s).
TEST(RunnerProcessTest, SigtermEndsAnIdleRunnerWhosePlatformNeverAnswers) {
  SilentListener listener;
  LoggedRunner runner(BREVANTA_ECHO_RUNNER, listener.base_url(), with_workers(4));
  ASSERT_TRUE(runner.wait_for_output("Starting control connection with runner_id"));
  // Lets the control thread reach the call's creation (the stop must end it
  // wherever it is; this only makes the test look at the slow place).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto signalled = std::chrono::steady_clock::now();
  runner.process().terminate();
  const std::optional<ExitStatus> status = runner.process().wait(std::chrono::seconds(10));
  const double took = seconds_between(signalled, std::chrono::steady_clock::now());
  ASSERT_TRUE(status.has_value()) << "the runner did not end within 10 s of SIGTERM";
  EXPECT_EQ(*status, ExitStatus::exited(0));
  RecordProperty("seconds_from_sigterm_to_exit", std::to_string(took));
  std::printf("exit %.2f s after SIGTERM\n", took);
  const std::string output = runner.output();
  EXPECT_NE(output.find("Control connection stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find("Control connection gRPC error"), std::string::npos) << output;
}

// A SIGTERM while the workers are being started refuses the next start: the
// end of a stop that was asked for, not a failure.
TEST(RunnerProcessTest, SigtermWhileWorkersStartEndsWithStatusZero) {
  FakePlatform platform;
  for (int delay_ms = 0; delay_ms <= 200; delay_ms += 10) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay_ms) + " ms after the start of the workers");
    LoggedRunner runner(BREVANTA_ECHO_RUNNER, platform.base_url(), with_workers(8));
    ASSERT_TRUE(runner.wait_for_output("Starting 8 threads..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    runner.process().terminate();
    const std::optional<ExitStatus> status = runner.process().wait(kExitBound);
    ASSERT_TRUE(status.has_value()) << "the runner did not end in time\n" << runner.output();
    EXPECT_EQ(*status, ExitStatus::exited(0)) << runner.output();
  }
}

// SIGTERMs every 2-5 ms until the runner is gone: the later ones arrive while
// the process runs its exit path, and must do nothing there.
TEST(RunnerProcessTest, ABurstOfSigtermsNeverKillsTheRunner) {
  FakePlatform platform;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    LoggedRunner runner(BREVANTA_ECHO_RUNNER, platform.base_url(), with_workers(4));
    ASSERT_TRUE(runner.wait_for_output("Starting 4 threads..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    std::optional<ExitStatus> status;
    for (int k = 0; !status && std::chrono::steady_clock::now() < deadline; ++k) {
      runner.process().terminate();
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + k % 4));
      status = runner.process().poll();
    }
    ASSERT_TRUE(status.has_value()) << "the runner did not end in time";
    EXPECT_EQ(*status, ExitStatus::exited(0)) << runner.output();
  }
}

// Hands the first work stream one slow item, "slow-item": a predict item of
// `count` inputs, or a streaming call of `count` items sent at once. The call
// stays open; counts the outputs the runner sends on it.
class SlowItemScript {
 public:
  SlowItemScript(brevanta::api::RunnerMethodType method, int count) : method_(method), count_(count) {}

  void operator()(StreamHandle& stream) {
    const bool streaming = method_ == brevanta::api::STREAMING_STREAMING;
    brevanta::api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(brevanta::api::SUCCESS);
    for (int sent = 0; sent < (streaming ? count_ : 1); ++sent) {
      auto* item = response.add_runner_items();
      item->set_id("slow-item");
      item->mutable_processing_info()->set_runner_method_type(method_);
      for (int i = 0; i < (streaming ? 1 : count_); ++i) {
        item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("slow");
      }
      if (!stream.write(response)) return;
      response.clear_runner_items();
    }
    while (const auto request = stream.read()) outputs_ += request->runner_item_outputs_size();
  }
  int outputs() const { return outputs_.load(); }

 private:
  const brevanta::api::RunnerMethodType method_;
  const int count_;
  std::atomic<int> outputs_{0};
};

// A SIGINT while a SIGTERM's graceful stop waits for the model force-stops
// the runner (exit 130) instead of queueing behind that stop; a lone worker's
// SIGINT outside a stop ends its work loop, and `start()` returns (exit 0).
// With several workers the main thread only waits, and the exit comes at once
// (about a second; the bound is generous for a loaded machine and well below
// the predict's 20 s). A lone worker's model call runs on the main thread and
// is not interrupted, but once it returns no further model call starts: of an
// item of 5 inputs (one per chunk at the default batch size), only the chunk
// under way when the SIGINT came is predicted, not the 4 x 4 s after it; of a
// streaming call whose 5 items have all arrived (so that no wait for the next
// one sees the SIGINT), only the output under way is made and sent, not the
// 4 x 4 s after it.
TEST(RunnerProcessTest, SigintWhileTheModelWorksEndsTheRunnerWithoutAFurtherModelCall) {
  using brevanta::api::STREAMING_STREAMING;
  using brevanta::api::UNARY_UNARY;
  const struct {
    const char* name;
    int workers;
    brevanta::api::RunnerMethodType method;
    int count;                    // inputs of the predict item, items of the streaming call
    int delay_ms;                 // per model call or stream output
    bool sigterm_first;           // the SIGINT comes during a graceful stop
    std::chrono::seconds exit_bound;
    ExitStatus expected;
  } cases[] = {
      {"two workers, one call of 20 s, during a stop", 2, UNARY_UNARY, 1, 20000, true, std::chrono::seconds(10),
       ExitStatus::exited(130)},
      {"one worker, an item of 5 calls of 4 s, during a stop", 1, UNARY_UNARY, 5, 4000, true,
       std::chrono::seconds(60), ExitStatus::exited(130)},
      {"one worker, a streaming call of 5 outputs of 4 s", 1, STREAMING_STREAMING, 5, 4000, false,
       std::chrono::seconds(60), ExitStatus::exited(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool streaming = c.method == STREAMING_STREAMING;
    FakePlatform platform;
    auto script = std::make_shared<SlowItemScript>(c.method, c.count);
    platform.enqueue_work_script([script](StreamHandle& stream) { (*script)(stream); });
    std::vector<std::string> args = with_workers(c.workers);
    args.insert(args.end(), {streaming ? "--output-delay-ms" : "--predict-delay-ms", std::to_string(c.delay_ms)});
    // The streaming model logs nothing of its own: the runner's last line
    // before it asks the model for the first output tells that it is at work.
    LoggedRunner runner(BREVANTA_ECHO_RUNNER, platform.base_url(), args,
                        streaming ? LoggedRunner::Env{{"LOG_LEVEL", "DEBUG"}} : LoggedRunner::Env{});
    const std::string call_started = streaming ? "Before stream iterator" : "Predict of item slow-item started";
    ASSERT_TRUE(runner.wait_for_output(call_started)) << runner.output();
    if (c.sigterm_first) {
      runner.process().terminate();
      ASSERT_TRUE(runner.wait_for_output("Stopping runner..."));
    }
    // Still inside the first model call (milliseconds into its 4 s or more).
    const std::string before = runner.output();
    ASSERT_EQ(count_of(before, call_started), 1) << before;
    ASSERT_EQ(script->outputs(), 0) << before;

    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(runner.process().pid(), SIGINT), 0);
    const std::optional<ExitStatus> status = runner.process().wait(c.exit_bound);
    const double took = seconds_between(interrupted, std::chrono::steady_clock::now());
    ASSERT_TRUE(status.has_value()) << "the runner did not end within " << c.exit_bound.count() << " s of SIGINT\n"
                                    << runner.output();
    EXPECT_EQ(*status, c.expected) << runner.output();
    EXPECT_EQ(count_of(runner.output(), call_started), 1) << "a model call started after the SIGINT\n"
                                                           << runner.output();
    // At most the output under way when the SIGINT came.
    EXPECT_LE(script->outputs(), 1) << "the model made outputs after the SIGINT\n" << runner.output();
    RecordProperty(std::string("seconds_from_sigint_to_exit, ") + c.name, std::to_string(took));
    std::printf("%s: exit %.2f s after SIGINT, %d outputs sent\n", c.name, took, script->outputs());
  }
}

}  // namespace
