// The work streams against a platform in a process of its own, with the
// control connection off: nothing in this process polls the runner's sockets
// but the runner itself, as in a deployment whose workers are all busy in
// model code.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/stream_call.h"
#include "runtime/child_process.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 60s;

// The child platform and the lines it prints.
class ChildPlatform {
 public:
  explicit ChildPlatform(std::vector<std::string> args) {
    args.insert(args.begin(), BREVANTA_CHILD_PLATFORM);
    runtime::SpawnOptions options;
    options.capture_stderr = false;
    child_.emplace(runtime::ChildProcess::spawn(args, options));
    const auto port = next_line_starting("port ", kWait);
    if (!port) throw std::runtime_error("the platform did not start");
    port_ = std::stoi(port->substr(5));
  }
  ~ChildPlatform() {
    child_->terminate();
    if (!child_->wait(10s)) child_->kill();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next line that begins with `prefix` (lines before it are kept in
  // `seen`), or nullopt after `timeout`.
  std::optional<std::string> next_line_starting(const std::string& prefix, runtime::Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        seen.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd fd{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const std::size_t n = child_->read_stdout(chunk);
      if (n == 0) return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

  // Every line read so far.
  std::vector<std::string> seen;

 private:
  std::optional<runtime::ChildProcess> child_;
  std::string buffer_;
  int port_ = 0;
};

// The n-th space-separated word of `line`.
std::string word(const std::string& line, int n) {
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i <= n; ++i) in >> w;
  return w;
}

Clock::time_point at_ns(const std::string& ns) { return Clock::time_point(std::chrono::nanoseconds(std::stoll(ns))); }

// A model whose generate yields `first_bytes` bytes, then works until
// `release()` (at most `pause`), then yields a short output.
class PausingRunner : public test_support::TestRunner {
 public:
  PausingRunner(BaseRunnerOptions options, std::size_t first_bytes, runtime::Duration pause)
      : TestRunner(std::move(options)), first_bytes_(first_bytes), pause_(pause) {}
  ~PausingRunner() override { release_process_hooks(); }

  runtime::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem item) override {
    api::RunnerItemOutput first;
    first.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
    first.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_image()->set_base64(
        std::string(first_bytes_, 'x'));
    yielded_at = Clock::now();
    co_yield std::move(first);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, pause_, [&] { return released_; });
    }
    co_yield runner_item_predict(item);
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<Clock::time_point> yielded_at{};

 private:
  const std::size_t first_bytes_;
  const runtime::Duration pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

BaseRunnerOptions options_for(const ChildPlatform& platform, int workers) {
  BaseRunnerOptions options = test_support::test_runner_options();
  options.base_url = platform.base_url();
  options.num_parallel_polls = workers;
  options.timing.time_delay_between_thread_starts = 0ms;
  return options;
}

// Runs `runner.start()` on a thread of its own; stops the runner and waits
// for it when destroyed.
class Started {
 public:
  explicit Started(BaseRunner& runner) : runner_(runner), loop_(std::async(std::launch::async, [&] { runner.start(); })) {}
  ~Started() {
    runner_.stop();
    if (loop_.wait_for(kWait) != std::future_status::ready) std::abort();  // a hang: fail loudly
  }

 private:
  BaseRunner& runner_;
  std::future<void> loop_;
};

// The output's default size and the bound on its delay. An output that
// waited for the model would arrive after the model's 8 s pause; the bound
// is below that. The sanitizers slow the runner's transport several times
// over (8 MiB took 5-10 s under ThreadSanitizer on a loaded machine, 1 MiB
// about 3 s), so their builds send 1 MiB and allow 6 s, which still tells a
// write that moves from one that waits for the model.
#if defined(BREVANTA_TSAN) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kOutputMib = 1;
constexpr auto kOutputDelayBound = 6s;
#else
constexpr std::size_t kOutputMib = 8;
constexpr auto kOutputDelayBound = 2s;
#endif

// Runs one generate item against a platform of its own whose window does not
// grow, so that the write of the item's first output (`bytes` bytes) needs
// many rounds of the runner's transport. The model works for up to `pause`
// after yielding it. Returns how long after the yield the platform had the
// output.
std::optional<Clock::duration> output_delay(std::size_t bytes, runtime::Duration pause) {
  ChildPlatform platform({"--mode", "generate", "--no-window-growth"});
  PausingRunner runner(options_for(platform, 1), bytes, pause);
  Started started(runner);
  const auto output = platform.next_line_starting("request 0 ", kWait);
  if (!output) {
    ADD_FAILURE() << "the platform got no output";
    return std::nullopt;
  }
  EXPECT_GT(std::stoull(word(*output, 4)), bytes);
  const auto delay = at_ns(word(*output, 5)) - runner.yielded_at.load();
  runner.release();
  EXPECT_TRUE(platform.next_line_starting("finished 0 ", kWait)) << "the item's call did not end";
  return delay;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A large output is written while the model goes on working: its write does
// not wait for the worker's next wait on the call.
// `BREVANTA_TEST_OUTPUT_MIB` sets the output's size (default `kOutputMib`),
// for measuring.
//
// Every round of the transport takes longer on a loaded machine. So a delay
// over the bound is judged against the same write measured at once in the
// same way, but driven by the worker itself (a model that does not pause):
// it must then stay under three times that, and still well before the
// model's pause ends. On a quiet machine that is a tighter bound than the
// fixed one.
TEST(WorkStreamChildPlatformTest, AnOutputReachesThePlatformWhileTheModelWorks) {
  const char* mib = std::getenv("BREVANTA_TEST_OUTPUT_MIB");
  const std::size_t kBytes = (mib != nullptr ? std::stoul(mib) : kOutputMib) << 20;
  constexpr auto kPause = 8s;
  static_assert(kOutputDelayBound + 2s <= kPause);
  const auto delay = output_delay(kBytes, kPause);
  ASSERT_TRUE(delay);
  std::printf("the platform received the %zu MiB output %.3f s after the model yielded it\n", kBytes >> 20,
              seconds(*delay));
  if (*delay < kOutputDelayBound) return;

  const auto direct = output_delay(kBytes, 0s);
  ASSERT_TRUE(direct);
  const Clock::duration bound = std::min<Clock::duration>(3 * *direct, kPause - 2s);
  std::printf("the same write driven by the worker itself took %.3f s; bound %.3f s\n", seconds(*direct),
              seconds(bound));
  EXPECT_LT(*delay, bound) << "the output waited for the model";
}

// A platform slow to take the answer (it reads the runner's requests only
// `BREVANTA_TEST_READ_DELAY` seconds, default 8, after sending the item) still
// gets it: the runner does not cancel a call whose answer it has written.
TEST(WorkStreamChildPlatformTest, APlatformSlowToReadTheAnswerGetsIt) {
  const char* delay = std::getenv("BREVANTA_TEST_READ_DELAY");
  ChildPlatform platform({"--mode", "generate", "--read-delay", delay != nullptr ? delay : "8"});
  PausingRunner runner(options_for(platform, 1), 100, 0s);
  runner.release();
  {
    Started started(runner);
    const auto end = platform.next_line_starting("finished 0 ", kWait + 120s);
    ASSERT_TRUE(end) << "the call did not end normally";
    int outputs = 0;
    for (const auto& line : platform.seen) {
      EXPECT_EQ(line.rfind("cancelled 0 ", 0), std::string::npos) << line;
      if (line.rfind("request 0 ", 0) == 0 && word(line, 2) == std::to_string(api::SUCCESS)) ++outputs;
    }
    EXPECT_EQ(outputs, 2) << "the answer's outputs did not all arrive";
  }
}

// A response that cannot be parsed, on calls the platform never ends: each
// worker ends its call and opens a new one within seconds, rather than
// waiting out the call's whole read budget.
TEST(WorkStreamChildPlatformTest, AnUndecodableResponseEndsTheCall) {
  ChildPlatform platform({"--mode", "garbage"});
  BaseRunnerOptions options = options_for(platform, 2);
  options.timing.time_before_retry = 100ms;
  test_support::TestRunner runner(std::move(options));
  {
    Started started(runner);
    // Two first calls, then a new one of each worker.
    for (int n = 0; n < 4; ++n) {
      ASSERT_TRUE(platform.next_line_starting("call ", 30s)) << "only " << n << " calls were opened";
    }
  }
}

// A good predict item, then a response that cannot be parsed on the same
// call: the call cannot carry the answer any more, so the item is aborted,
// and the log says why before the abort (nobody cancelled the item).
TEST(WorkStreamChildPlatformTest, AnItemWhoseCallGetsAnUndecodableResponseIsAbortedWithTheReason) {
  ChildPlatform platform({"--mode", "item-then-garbage"});
  // The model works on until the call has seen the bad response.
  class SlowPredict final : public test_support::TestRunner {
   public:
    using TestRunner::TestRunner;
    ~SlowPredict() override { release_process_hooks(); }
    api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
      std::shared_ptr<StreamCall> call;
      {
        std::lock_guard lock(_active_streams_lock);
        for (const auto& active : _active_streams) {
          if (auto stream = std::dynamic_pointer_cast<StreamCall>(active)) call = stream;
        }
      }
      if (call) (void)call->wait_done(kWait);
      return TestRunner::runner_item_predict(request);
    }
  };
  brevanta::logging::testing::LogCapture capture;
  SlowPredict runner(options_for(platform, 1));
  {
    Started started(runner);
    // (The id is remembered as aborted for the rest of the process: this
    // test runs once per process.)
    ASSERT_TRUE(capture.wait_for("Abort item id 'g-7'", kWait)) << "the item was not aborted";
  }
  const std::vector<std::string> lines = capture.messages();
  const std::string reason =
      "Item g-7 cannot be answered any more: the platform sent a response on its call that could not be decoded; "
      "aborting the item.";
  const auto said = std::find(lines.begin(), lines.end(), reason);
  ASSERT_NE(said, lines.end()) << "the log does not say why the item was aborted";
  EXPECT_LT(said, std::find(lines.begin(), lines.end(), "Abort item id 'g-7'"));
}

}  // namespace
}  // namespace brevanta_protocol
