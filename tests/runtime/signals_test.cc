#include "runtime/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"

// A forked child inherits the parent's thread registry but not its threads:
// LeakSanitizer cannot suspend or scan the missing threads, so at the child's
// exit it reports what only their stacks and thread-locals hold as leaked.
// The forked child of the test below turns the check off for itself.
namespace {
volatile bool g_in_forked_child = false;
}  // namespace
extern "C" int __lsan_is_turned_off() { return g_in_forked_child ? 1 : 0; }

namespace runtime {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Puts the default action back on every signal a test touched.
class SignalsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int signum : {SIGTERM, SIGUSR1, SIGUSR2}) install_signal_handler(signum, SignalHandler::default_action());
  }
};

// What one handler call saw.
struct Call {
  int signum = 0;
  std::string thread_name;
  bool on_main_thread = true;
};

Call observe(int signum) {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return Call{signum, name, is_main_thread()};
}

TEST_F(SignalsTest, RealSigtermRunsTheHandlerOnTheDispatchThread) {
  std::promise<Call> called;
  install_signal_handler(SIGTERM, SignalHandler::function([&](int signum) { called.set_value(observe(signum)); }));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

  auto future = called.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const Call call = future.get();
  EXPECT_EQ(call.signum, SIGTERM);
  EXPECT_EQ(call.thread_name, "signal-dispatch");
  EXPECT_FALSE(call.on_main_thread);
}

// Each arrival is counted before its handler runs, and only for the signal
// that arrived.
TEST_F(SignalsTest, ArrivalsAreCountedBeforeTheHandlerRuns) {
  std::promise<std::uint64_t> counted_in_handler;
  install_signal_handler(SIGUSR1, SignalHandler::function([&](int signum) {
                           counted_in_handler.set_value(signal_arrivals(signum));
                         }));
  const std::uint64_t usr1_before = signal_arrivals(SIGUSR1);
  const std::uint64_t usr2_before = signal_arrivals(SIGUSR2);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  auto future = counted_in_handler.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), usr1_before + 1);
  EXPECT_EQ(signal_arrivals(SIGUSR2), usr2_before);
  EXPECT_EQ(signal_arrivals(0), 0u);
  EXPECT_EQ(signal_arrivals(NSIG), 0u);
}

// A signal sent to the process and taken by no thread yet is pending: in a
// forked child whose one thread blocks it (the child only makes system
// calls, and reports through its exit status).
TEST_F(SignalsTest, ASignalNoThreadHasTakenIsPending) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    int failures = signal_pending(SIGUSR2) ? 1 : 0;
    ::kill(::getpid(), SIGUSR2);
    ::kill(::getpid(), SIGTERM);
    failures += signal_pending(SIGUSR2) ? 0 : 2;
    failures += signal_pending(SIGTERM) ? 0 : 4;
    failures += signal_pending(SIGUSR1) ? 8 : 0;
    failures += signal_pending(0) || signal_pending(NSIG) ? 16 : 0;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits";
}

TEST_F(SignalsTest, InstallReturnsTheReplacedHandlerAndANewHandlerMayChainToIt) {
  EXPECT_EQ(signal_handler(SIGUSR1), SignalHandler::default_action());

  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> done;
  const SignalHandler first = SignalHandler::function([&](int) {
    std::lock_guard lock(mu);
    order.push_back("first");
  });
  EXPECT_EQ(install_signal_handler(SIGUSR1, first), SignalHandler::default_action());
  EXPECT_EQ(signal_handler(SIGUSR1), first);

  const SignalHandler second = SignalHandler::function([&](int signum) {
    {
      std::lock_guard lock(mu);
      order.push_back("second");
    }
    const SignalHandler previous = first;  // what install returned below
    if (previous.is_function()) previous(signum);
    done.set_value();
  });
  EXPECT_EQ(install_signal_handler(SIGUSR1, second), first);
  EXPECT_EQ(signal_handler(SIGUSR1), second);
  EXPECT_FALSE(signal_handler(SIGUSR1) == first);

  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(SignalsTest, OnlyTheMainThreadInstallsButAnyThreadReads) {
  const SignalHandler mine = SignalHandler::function([](int) {});
  install_signal_handler(SIGUSR2, mine);

  std::thread other([&] {
    EXPECT_FALSE(is_main_thread());
    EXPECT_EQ(signal_handler(SIGUSR2), mine);
    try {
      install_signal_handler(SIGUSR2, SignalHandler::ignore());
      ADD_FAILURE() << "install off the main thread did not fail";
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "signal only works in main thread of the main interpreter");
    }
  });
  other.join();
  EXPECT_TRUE(is_main_thread());
  EXPECT_EQ(signal_handler(SIGUSR2), mine);
}

TEST_F(SignalsTest, RestoreReplacesOnlyTheExpectedHandlerFromAnyThread) {
  const SignalHandler mine = SignalHandler::function([](int) {});
  const SignalHandler theirs = SignalHandler::function([](int) {});
  install_signal_handler(SIGUSR1, mine);

  std::thread other([&] {
    EXPECT_FALSE(restore_signal_handler(SIGUSR1, theirs, SignalHandler::ignore()));
    EXPECT_TRUE(restore_signal_handler(SIGUSR1, mine, SignalHandler::ignore()));
  });
  other.join();
  EXPECT_EQ(signal_handler(SIGUSR1), SignalHandler::ignore());
}

// SIGWINCH is touched by this case alone: the registry reports its own record
// of a signal once it has installed anything for it.
TEST_F(SignalsTest, ForeignHandlerIsReportedAndCanBePutBack) {
  struct sigaction foreign {};
  foreign.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGWINCH, &foreign, nullptr), 0);
  EXPECT_EQ(signal_handler(SIGWINCH).kind(), SignalHandler::Kind::kForeign);

  const SignalHandler previous = install_signal_handler(SIGWINCH, SignalHandler::function([](int) {}));
  EXPECT_EQ(previous.kind(), SignalHandler::Kind::kForeign);
  install_signal_handler(SIGWINCH, previous);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, foreign.sa_handler);
  install_signal_handler(SIGWINCH, SignalHandler::default_action());
}

TEST_F(SignalsTest, RefusedSignalsChangeNothing) {
  EXPECT_THROW(install_signal_handler(SIGKILL, SignalHandler::function([](int) {})), InvalidArgumentError);
  EXPECT_EQ(signal_handler(SIGKILL), SignalHandler::default_action());
  EXPECT_THROW(install_signal_handler(0, SignalHandler::ignore()), InvalidArgumentError);
  EXPECT_THROW(signal_handler(NSIG), InvalidArgumentError);
  EXPECT_THROW(SignalHandler::function(nullptr), InvalidArgumentError);
}

TEST_F(SignalsTest, AThrowingHandlerDoesNotStopTheDispatcher) {
  std::promise<void> second_call;
  int calls = 0;  // only the dispatch thread touches it
  install_signal_handler(SIGUSR1, SignalHandler::function([&](int) {
                           if (++calls == 1) throw std::runtime_error("handler failed");
                           second_call.set_value();
                         }));
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_EQ(second_call.get_future().wait_for(kWait), std::future_status::ready);
}

// The child of a fork has no dispatch thread; its exit must not wait for the
// parent's. (The child starts no thread here: sanitizers refuse threads after
// a multi-threaded fork.)
TEST_F(SignalsTest, AForkedChildExitsWithoutWaitingForTheParentsDispatcher) {
  std::promise<void> parent_called;
  install_signal_handler(SIGUSR2, SignalHandler::function([&](int) { parent_called.set_value(); }));
  EXPECT_EXIT(
      {
        g_in_forked_child = true;
        EXPECT_TRUE(signal_handler(SIGUSR2).is_function());
        install_signal_handler(SIGUSR1, SignalHandler::ignore());
        std::fprintf(stderr, "child exiting\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("child exiting"));
  // The parent's dispatcher still serves the parent.
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_EQ(parent_called.get_future().wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace runtime
