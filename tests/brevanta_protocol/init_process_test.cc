// The init-process duties: off by default; when on, the process leads its
// group, SIGCHLD reaps strangers but leaves a ChildProcess its status, and
// SIGTERM kills the descendants before the runner's stop runs.
//
// The duties change process-wide signal handling, so each case with them on
// runs in a fresh child process (the setting is read when the library loads,
// from the environment the child inherits).
#include "brevanta_protocol/init_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "brevanta_protocol/base_runner.h"
#include "runtime/child_process.h"
#include "runtime/exit_hooks.h"
#include "runtime/signals.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

extern char** environ;

namespace brevanta_protocol {
namespace {

using brevanta::logging::testing::LogCapture;
using test_support::FakeStubFactory;
using test_support::StopLog;
using test_support::TestRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(30);

// In a child process, a failed check ends it with a message and status 1.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::fflush(stderr);
  ::_exit(1);
}

// Polls `done` until it holds or 30 s pass.
template <typename Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Under ThreadSanitizer a signal first reaches the sanitizer's own handler,
// which holds it back when the thread it lands on is outside an intercepted
// call, until that thread next enters one. A thread parked in an
// uninstrumented wait (gRPC's executor threads wait in abseil's raw futex
// calls, with no deadline) may never do so. A child that ends before
// posix_spawn has unblocked signals on the spawning thread has its SIGCHLD
// land on such a thread, and the reaper never hears of it. So under
// ThreadSanitizer a wait for the reaper sends the process SIGCHLD again on
// each poll: it lands on the polling thread, whose next sleep delivers it.
// Other builds rely on the child's own SIGCHLD.
void resend_sigchld_under_tsan() {
#if defined(BREVANTA_TSAN)
  ::kill(::getpid(), SIGCHLD);
#endif
}

TEST(InitProcessTest, OffByDefaultOnlyLogs) {
  ASSERT_FALSE(BREVANTA_ENABLE_PROCESS_CLEANUP);
  FakeStubFactory factory;
  TestRunner runner(test_support::test_runner_options(&factory));
  const runtime::SignalHandler sigterm = runtime::signal_handler(SIGTERM);
  const runtime::SignalHandler sigchld = runtime::signal_handler(SIGCHLD);
  LogCapture logs;
  runner._run_init_process();
  EXPECT_THAT(logs.messages(), ElementsAre("process cleanup not enabled"));
  EXPECT_EQ(runtime::signal_handler(SIGTERM), sigterm);
  EXPECT_EQ(runtime::signal_handler(SIGCHLD), sigchld);
}

class InitProcessOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("BREVANTA_ENABLE_PROCESS_CLEANUP", "true", 1);
  }
  void TearDown() override { ::unsetenv("BREVANTA_ENABLE_PROCESS_CLEANUP"); }
};

// The child's side of the test below.
void duties_on_child() {
    require(BREVANTA_ENABLE_PROCESS_CLEANUP, "the setting is on");
    FakeStubFactory factory;
    auto stops = std::make_shared<StopLog>();
    std::optional<TestRunner> runner(std::in_place, test_support::test_runner_options(&factory), stops);
    runtime::ChildProcess sleeper = runtime::ChildProcess::spawn({"sleep", "1000"});
    LogCapture logs;
    runner->_run_init_process();
    require(logs.contains("Set to SIGTERM when parent dies."), "parent-death signal");
    require(logs.contains("Already process group leader.") || logs.contains("Created process group."),
            "process group");
    require(::getpid() == ::getpgrp(), "leads its group");
    require(runtime::signal_handler(SIGCHLD).is_function(), "SIGCHLD handler");

    // A child the library owns keeps its status under the reaper.
    runtime::ChildProcess owned = runtime::ChildProcess::spawn({"sh", "-c", "exit 3"});
    require(eventually([&] {
              resend_sigchld_under_tsan();
              siginfo_t info;
              std::memset(&info, 0, sizeof info);
              // Fails with ECHILD once the reaper has taken it.
              return ::waitid(P_PID, static_cast<id_t>(owned.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
            }),
            "the reaper takes the owned child");
    require(owned.wait(kLong) == runtime::ExitStatus::exited(3), "the owned child's status survives");

    // A child started behind the library's back is reaped: no zombie. The
    // check only looks (WNOWAIT), so that it is the reaper that reaps.
    pid_t stranger = -1;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    require(::posix_spawnp(&stranger, "true", nullptr, nullptr, argv, environ) == 0, "spawn");
    require(eventually([&] {
              resend_sigchld_under_tsan();
              siginfo_t info;
              std::memset(&info, 0, sizeof info);
              return ::waitid(P_PID, static_cast<id_t>(stranger), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                     errno == ECHILD;
            }),
            "the stranger is reaped");

    // SIGTERM: the descendants die first, then the runner's stop runs.
    ::kill(::getpid(), SIGTERM);
    require(stops->wait_for_calls(1), "stop ran");
    require(sleeper.wait(kLong) == runtime::ExitStatus::signaled(SIGKILL), "descendant killed");
    // The SIGTERM's stop runs on a thread of the runner's, which destroying
    // the runner joins, as a program's normal end would; the child then
    // leaves without its exit hooks.
    runner.reset();
    std::fprintf(stderr, "all checks passed\n");
    ::_exit(0);
}

TEST_F(InitProcessOnTest, ReaperLeavesOwnedChildrenTheirStatusAndSigtermKillsDescendantsFirst) {
  EXPECT_EXIT(duties_on_child(), ::testing::ExitedWithCode(0), HasSubstr("all checks passed"));
}

void default_action_child() {
  runtime::register_exit_hook([] { std::fprintf(stderr, "exit hook ran\n"); });
  runtime::ChildProcess sleeper = runtime::ChildProcess::spawn({"sleep", "1000"});
  clean_up_children(runtime::SignalHandler::default_action(), SIGTERM);
  std::fprintf(stderr, "returned\n");
}

TEST_F(InitProcessOnTest, SigtermWithoutHandlerToPassOnExitsAtOnceWithoutExitHooks) {
  EXPECT_EXIT(default_action_child(), ::testing::ExitedWithCode(0), Not(HasSubstr("exit hook ran")));
}

TEST(InitProcessHandlerTest, PassesTheSignalOnAfterKillingTheDescendants) {
  runtime::ChildProcess child = runtime::ChildProcess::spawn({"sleep", "1000"});
  int passed = 0;
  clean_up_children(runtime::SignalHandler::function([&](int signum) {
                      passed = signum;
                      // Killed before the earlier handler runs.
                      EXPECT_TRUE(eventually([&] { return child.poll().has_value(); }));
                    }),
                    SIGTERM);
  EXPECT_EQ(passed, SIGTERM);
  EXPECT_EQ(child.wait(kLong), runtime::ExitStatus::signaled(SIGKILL));
}

}  // namespace
}  // namespace brevanta_protocol
