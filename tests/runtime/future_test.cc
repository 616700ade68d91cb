/*
 * Tests a future whose copies share one state, which a producer completes once.
 * set_running_or_notify_cancel marks the future running, or returns false if it was cancelled.
 * set_result or set_exception then ends it and wakes waiters, and any further completion throws
 * RuntimeError.
 */
#include "runtime/future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/errors.h"

namespace runtime {
namespace {

constexpr Duration kLong = std::chrono::seconds(30);

TEST(FutureTest, ProducerCompletesOnceAndWakesWaiters) {
  Future<std::string> f;
  Future<std::string> copy = f;  // copies share one state
  EXPECT_TRUE(copy == f);
  EXPECT_FALSE(f.done());

  std::string seen;
  std::thread waiter([&] { seen = copy.result(kLong); });
  ASSERT_TRUE(f.set_running_or_notify_cancel());
  // A future already marked running can no longer be cancelled.
  EXPECT_FALSE(f.cancel());
  f.set_result("value");
  waiter.join();
  EXPECT_EQ(seen, "value");

  EXPECT_THROW(f.set_result("again"), RuntimeError);
  EXPECT_THROW(f.set_exception(std::make_exception_ptr(Error("late"))), RuntimeError);
  EXPECT_THROW(f.set_running_or_notify_cancel(), RuntimeError);
  EXPECT_EQ(f.result(), "value");
}

TEST(FutureTest, CancelledFutureTellsTheProducerToSkipTheWork) {
  Future<void> f;
  int callbacks = 0;
  f.add_done_callback([&](const Future<void>& done) { callbacks += done.cancelled() ? 1 : 100; });
  EXPECT_TRUE(f.cancel());
  // Cancelling completes the future, so the callback runs at once, sees cancelled() true, and adds
  // 1 rather than 100.
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(f.set_running_or_notify_cancel());
  EXPECT_THROW(f.result(), CancelledError);
  EXPECT_TRUE(f.wait(Duration::zero()));
}

}  // namespace
}  // namespace runtime
