// A stop signal that reaches the process group ends the video probe too, and
// the probe may be seen to fail before any thread of the runner has taken the
// signal: it is then only pending for the process. The task's start must
// still take that failure for part of the stop. Here the signal is held
// pending for the whole start (every thread of this test process blocks
// SIGTERM and SIGINT), so the case is met every time instead of by a race.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "brevanta_protocol/auto_annotation_task.h"
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"
#include "runtime/errors.h"
#include "runtime/signals.h"
#include "support/fake_platform.h"
#include "support/test_runner.h"
#include "support/video_task_support.h"

namespace brevanta_protocol {
namespace {

namespace fs = std::filesystem;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Blocked in the initial thread while the program loads, so every thread
// started later inherits the mask: no thread of this process ever takes a
// SIGTERM or SIGINT sent to it, which stays pending.
[[maybe_unused]] const bool kStopSignalsBlocked = [] {
  const sigset_t set = stop_signals();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// Whether every thread of this process blocks `signum` (its "SigBlk" mask).
bool every_thread_blocks(int signum) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    std::optional<std::uint64_t> mask;
    while (std::getline(in, line)) {
      if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    }
    if (!mask || !((*mask >> (signum - 1)) & 1)) return false;
  }
  return true;
}

// Whether thread `tid` of this process is inside a sleep system call.
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;  // "running" reads as no number
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Takes `signum` off the process's pending set; whether it was there.
bool take_pending(int signum) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signum);
  const timespec none{};
  return ::sigtimedwait(&set, nullptr, &none) == signum;
}

class VideoProbeStopSignalTest : public ::testing::Test {
 protected:
  VideoProbeStopSignalTest() {
    auto options = test_support::test_runner_options(&stubs_);
    options.base_url = platform_.base_url();
    runner_ = std::make_unique<test_support::TestRunner>(std::move(options));
  }

  // A task whose probe (a stand-in that fails at once) fails.
  std::shared_ptr<VideoAnnotationTask> make_task() {
    VideoAnnotationTaskOptions options;
    options.settings = &settings_;
    options.probe.ffprobe_path = "/bin/false";
    return std::make_shared<VideoAnnotationTask>("task-t1", test_support::video_task_request("https://host/v.mp4"),
                                                 *runner_, platform_.base_url(), options);
  }

  test_support::FakeStubFactory stubs_;
  brevanta::testing::FakePlatform platform_;
  TaskSettings settings_;
  std::unique_ptr<test_support::TestRunner> runner_;
};

// Without a stop the probe's failure is the start's own; with SIGTERM or
// SIGINT pending (sent, not yet taken by a thread: not counted, and the
// runner's stop not begun) it belongs to the stop, and the item is simply
// not started.
TEST_F(VideoProbeStopSignalTest, AProbeThatFailsWhileAStopSignalIsPendingStartsNothing) {
  ASSERT_TRUE(kStopSignalsBlocked);
  const struct {
    const char* name;
    int signal;  // 0: none
  } cases[] = {{"no stop signal", 0}, {"SIGTERM pending", SIGTERM}, {"SIGINT pending", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(every_thread_blocks(SIGTERM) && every_thread_blocks(SIGINT)) << "a thread could take the signal";
    std::shared_ptr<VideoAnnotationTask> task = make_task();
    const std::uint64_t arrivals = runtime::signal_arrivals(SIGTERM) + runtime::signal_arrivals(SIGINT);
    if (c.signal != 0) {
      ASSERT_EQ(::kill(::getpid(), c.signal), 0);
      ASSERT_TRUE(runtime::signal_pending(c.signal));
    }
    std::optional<std::string> error;
    bool stopped = false;
    try {
      task->start();
    } catch (const TaskStartStopped&) {
      stopped = true;
    } catch (const runtime::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(stopped, c.signal != 0) << error.value_or("");
    if (c.signal == 0) {
      EXPECT_EQ(error, "ffprobe failed with non-zero exit code: 1");
    }
    // Held pending throughout: neither counted nor handled by the runner.
    EXPECT_EQ(runtime::signal_arrivals(SIGTERM) + runtime::signal_arrivals(SIGINT), arrivals);
    EXPECT_FALSE(runner_->is_stop.load());
    if (c.signal != 0) {
      EXPECT_TRUE(take_pending(c.signal));
    }
  }
}

// The thread that takes a stop signal counts it a moment after the system
// took it off the pending set: a look at the probe's failure in that moment
// sees neither, so the start looks again a few times, a little apart, before
// it calls the failure its own. Here a SIGINT is sent, and taken and counted
// at once by the sending thread (the only one that lets it through), while
// the start sleeps after a first look that saw no stop: the next look sees
// it. A signal sent too late (the thread was not scheduled in time on a busy
// machine) leaves the case undecided, and it runs again; a start that never
// sleeps after the failure fails the test.
TEST_F(VideoProbeStopSignalTest, AStopSignalCountedAfterAFirstLookIsStillAStop) {
  const runtime::SignalHandler earlier =
      runtime::install_signal_handler(SIGINT, runtime::SignalHandler::function([](int) {}));
  const pid_t start_thread = ::gettid();
  bool decided = false;
  for (int run = 0; run < 5 && !decided; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::shared_ptr<VideoAnnotationTask> task = make_task();
    std::atomic<bool> started_ended{false};
    std::atomic<bool> sent{false};
    std::thread signaller([&] {
      while (!sleeping(start_thread)) {
        if (started_ended) return;
      }
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::kill(::getpid(), SIGINT);  // taken by this thread before kill returns
      sent = true;
    });
    bool stopped = false;
    try {
      task->start();
    } catch (const TaskStartStopped&) {
      stopped = true;
    } catch (const runtime::Error&) {
    }
    started_ended = true;
    signaller.join();
    ASSERT_TRUE(sent) << "the start did not look again after the probe failed";
    decided = stopped;
  }
  EXPECT_TRUE(decided) << "a stop signal counted between two looks was never seen";
  EXPECT_FALSE(runner_->is_stop.load());
  runtime::install_signal_handler(SIGINT, earlier);
}

}  // namespace
}  // namespace brevanta_protocol
