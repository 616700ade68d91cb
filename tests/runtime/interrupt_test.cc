// The user's interrupt reaches the main thread's blocking waits, and only them.
#include "runtime/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "runtime/errors.h"
#include "runtime/future.h"
#include "runtime/signals.h"
#include "runtime/thread_pool_executor.h"

namespace runtime {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(is_main_thread());
    clear_interrupt();
  }
  void TearDown() override { clear_interrupt(); }
};

// Raises the interrupt from another thread a moment after the main thread
// has started waiting (or before: a pending interrupt ends the next wait).
std::thread raise_soon() {
  return std::thread([] {
    std::this_thread::sleep_for(milliseconds(20));
    raise_interrupt();
  });
}

TEST_F(InterruptTest, EndsTheMainThreadsBlockingWaits) {
  const struct {
    const char* name;
    void (*wait)();
  } cases[] = {
      {"future result", [] { Future<int>().result(); }},
      {"future result with a time limit", [] { Future<int>().result(hours(1)); }},
      {"future wait", [] { Future<void>().wait(); }},
      {"future exception", [] { Future<void>().exception(hours(1)); }},
      {"real sleeper", [] { Sleeper::real().sleep_for(hours(1)); }},
      {"sleep", [] { interruptible_sleep(hours(1)); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::thread raiser = raise_soon();
    EXPECT_THROW(row.wait(), Interrupt);
    raiser.join();
    EXPECT_FALSE(interrupt_pending());  // taken by the wait that threw it
  }
}

TEST_F(InterruptTest, NeverReachesOtherThreads) {
  ThreadPoolExecutor pool(1, "interrupt-test");
  Future<int> never;
  Future<bool> worker = pool.submit([never] {
    raise_interrupt();
    check_interrupt();  // does nothing off the main thread
    try {
      never.result(milliseconds(50));
    } catch (const TimeoutError&) {
      return true;  // the wait ran its full course
    }
    return false;
  });
  // The main thread finds the interrupt at its next wait, which is this one.
  EXPECT_THROW(worker.result(), Interrupt);
  EXPECT_TRUE(worker.result());
}

TEST_F(InterruptTest, DoneFutureStillAnswersWhileAnInterruptIsPending) {
  Future<int> done;
  done.set_result(7);
  raise_interrupt();
  EXPECT_EQ(done.result(), 7);
  EXPECT_THROW(check_interrupt(), Interrupt);
  EXPECT_NO_THROW(check_interrupt());
}

TEST_F(InterruptTest, SigintRaisesTheInterruptWhileTheHandlerIsInstalled) {
  const SignalHandler before = signal_handler(SIGINT);
  {
    ScopedInterruptHandler handler;
    EXPECT_TRUE(signal_handler(SIGINT).is_function());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_THROW(Future<int>().result(), Interrupt);
  }
  EXPECT_EQ(signal_handler(SIGINT), before);
}

}  // namespace
}  // namespace runtime
