/*
 * Exercises ThreadPoolExecutor: lazy creation and naming of workers, defaults and invalid sizes,
 * argument passing and stored exceptions, shutdown with and without waiting or cancelling,
 * per-future cancel, timeouts, done callbacks, and shutting down or destroying the pool from one
 * of its own workers. Most tests use a Gate to hold a worker busy on purpose. The blocker work
 * records its thread's name in `started` and then waits on `open`. A test calls wait_started to
 * know the work is held by a worker before checking state, then sets `open` to let it finish.
 */
#include "runtime/thread_pool_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/blocking_queue.h"
#include "runtime/errors.h"
#include "runtime/event.h"
#include "runtime/named_thread.h"
#include "support/background_errors.h"

namespace runtime {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Duration kLong = seconds(30);  // generous bound on waits that must succeed

// Work that announces it started and then blocks until the gate opens.
struct Gate {
  Event open;
  BlockingQueue<std::string> started;

  // The callable captures `this`, so the Gate must outlive every piece of work submitted with it.
  // `value` is returned so each future can be matched to its own work.
  auto blocker(int value = 0) {
    return [this, value] {
      started.put(current_thread_name());
      // A gate that never opens makes the work fail with TimeoutError after kLong instead of
      // holding a worker for ever.
      if (!open.wait(kLong)) throw TimeoutError("gate never opened");
      return value;
    };
  }
  // Each call consumes one start report, so n calls confirm that n pieces of work are each running
  // on some worker.
  std::string wait_started() {
    auto name = started.get(kLong);
    if (!name) throw TimeoutError("work never started");
    return *name;
  }
};

TEST(ThreadPoolExecutorTest, CreatesNamedWorkersLazilyUpToMax) {
  Gate gate;
  ThreadPoolExecutor pool(3, "worker");
  EXPECT_EQ(pool.num_threads(), 0u);

  std::vector<Future<int>> futures;
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(pool.submit(gate.blocker(i)));
    // Waiting for each start before the next submit means every existing worker is busy at the
    // next submit, so each of the three submits must start a new worker, named prefix_0, prefix_1
    // and prefix_2.
    names.insert(gate.wait_started());
  }
  EXPECT_EQ(names, (std::set<std::string>{"worker_0", "worker_1", "worker_2"}));

  // A fourth piece of work waits for a free worker instead of starting one.
  auto queued = pool.submit([] { return current_thread_name(); });
  EXPECT_EQ(pool.num_threads(), 3u);
  // All three workers are held by the gate, so the fourth work cannot have run yet.
  EXPECT_FALSE(queued.done());

  gate.open.set();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(futures[i].result(kLong), i);
  EXPECT_THAT(queued.result(kLong), HasSubstr("worker_"));
  // Workers are kept after their work ends; the count stays at max_workers.
  EXPECT_EQ(pool.num_threads(), 3u);
}

TEST(ThreadPoolExecutorTest, DefaultsAndInvalidMaxWorkers) {
  ThreadPoolExecutor a;
  ThreadPoolExecutor b;
  // The test pins only the range of the default: from 5 to 32 workers.
  EXPECT_GE(a.max_workers(), 5);
  EXPECT_LE(a.max_workers(), 32);
  EXPECT_THAT(a.thread_name_prefix(), HasSubstr("ThreadPoolExecutor-"));
  EXPECT_NE(a.thread_name_prefix(), b.thread_name_prefix());
  // Each default pool gets its own prefix, and its first worker takes suffix "_0".
  EXPECT_EQ(a.submit([] { return current_thread_name(); }).result(kLong), a.thread_name_prefix() + "_0");

  // Zero and a negative count are both refused in the constructor, with the same message.
  for (int bad : {0, -1}) {
    try {
      ThreadPoolExecutor pool(bad);
      ADD_FAILURE() << "accepted max_workers=" << bad;
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
    }
  }
}

TEST(ThreadPoolExecutorTest, PassesMoveOnlyArgumentsAndStoresExceptions) {
  ThreadPoolExecutor pool(2, "args");
  // A move-only argument is passed through submit to the work: *a + b = 40 + 2 = 42.
  auto sum = pool.submit([](std::unique_ptr<int> a, int b) { return *a + b; }, std::make_unique<int>(40), 2);
  EXPECT_EQ(sum.result(kLong), 42);

  auto failing = pool.submit([]() -> int { throw InvalidArgumentError("bad input"); });
  // result() rethrows the stored exception, while exception() returns it without throwing; the
  // future still counts as done and not cancelled.
  EXPECT_THROW(failing.result(kLong), InvalidArgumentError);
  auto error = failing.exception(kLong);
  ASSERT_TRUE(error);
  // The test expects describe_exception to report the kind of an InvalidArgumentError as
  // ValueError.
  EXPECT_EQ(describe_exception(error), "ValueError: bad input");
  EXPECT_TRUE(failing.done());
  EXPECT_FALSE(failing.cancelled());

  auto ok = pool.submit([] {});
  ok.result(kLong);
  // Work that returns normally leaves a null exception, even for void work.
  EXPECT_EQ(ok.exception(kLong), nullptr);
}

TEST(ThreadPoolExecutorTest, SubmitAfterShutdownIsRefused) {
  ThreadPoolExecutor pool(1, "refuse");
  EXPECT_FALSE(pool.is_shutdown());
  pool.shutdown();
  EXPECT_TRUE(pool.is_shutdown());
  try {
    pool.submit([] {});
    FAIL() << "submit after shutdown succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
    // The refusal is a RuntimeError whose kind() is "RuntimeError".
    EXPECT_STREQ(e.kind(), "RuntimeError");
  }
  pool.shutdown();  // a second shutdown is harmless
}

TEST(ThreadPoolExecutorTest, ShutdownWithoutCancellingStillRunsQueuedWork) {
  Gate gate;
  ThreadPoolExecutor pool(1, "drain");
  auto first = pool.submit(gate.blocker(1));
  gate.wait_started();
  std::vector<Future<int>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.submit([i] { return i * 10; }));

  // With wait=false, shutdown returns while `first` is still blocked, and new submits are already
  // refused.
  pool.shutdown(/*wait=*/false);  // returns although work is still blocked
  EXPECT_FALSE(first.done());
  EXPECT_THROW(pool.submit([] {}), RuntimeError);

  gate.open.set();
  // Without cancel_futures the queued work still runs; after the waiting shutdown every future is
  // done, so result with a zero timeout does not wait.
  pool.shutdown(/*wait=*/true);
  EXPECT_EQ(first.result(Duration::zero()), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queued[i].result(Duration::zero()), i * 10);
}

TEST(ThreadPoolExecutorTest, ShutdownWithCancelFuturesCancelsOnlyUnstartedWork) {
  Gate gate;
  ThreadPoolExecutor pool(1, "cancel");
  auto running = pool.submit(gate.blocker(7));
  gate.wait_started();
  std::atomic<int> ran{0};
  std::atomic<int> callbacks{0};
  auto queued_a = pool.submit([&] { ++ran; });
  auto queued_b = pool.submit([&] { ++ran; });
  queued_b.add_done_callback([&](const Future<void>& f) {
    if (f.cancelled()) ++callbacks;
  });

  // cancel_futures cancels only the two queued pieces of work. Their done callbacks run during
  // shutdown, so `callbacks` is 1 by the time shutdown returns, and `ran` stays 0 after the drain.
  pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  EXPECT_TRUE(queued_a.cancelled());
  EXPECT_TRUE(queued_b.cancelled());
  EXPECT_EQ(callbacks.load(), 1);
  // On a cancelled future both result and exception throw CancelledError instead of returning.
  EXPECT_THROW(queued_a.result(Duration::zero()), CancelledError);
  EXPECT_THROW(queued_a.exception(Duration::zero()), CancelledError);
  EXPECT_FALSE(running.cancelled());

  gate.open.set();
  pool.shutdown(/*wait=*/true);
  EXPECT_EQ(running.result(Duration::zero()), 7);
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPoolExecutorTest, CancelSucceedsOnlyBeforeWorkStarts) {
  Gate gate;
  ThreadPoolExecutor pool(1, "cancel1");
  auto running = pool.submit(gate.blocker(1));
  gate.wait_started();
  std::atomic<bool> ran{false};
  auto queued = pool.submit([&] { ran = true; });

  // Running work cannot be cancelled. Cancelling queued work succeeds, and cancelling it again
  // still returns true.
  EXPECT_FALSE(running.cancel());
  EXPECT_TRUE(running.running());
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(queued.cancel());  // stays cancelled
  EXPECT_TRUE(queued.done());
  EXPECT_FALSE(queued.running());

  gate.open.set();
  EXPECT_EQ(running.result(kLong), 1);
  // Finished work cannot be cancelled either, so cancel returns false again.
  EXPECT_FALSE(running.cancel());  // finished work cannot be cancelled
  pool.shutdown();
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolExecutorTest, ResultTimesOutWhileWorkRuns) {
  Gate gate;
  ThreadPoolExecutor pool(1, "timeout");
  auto f = pool.submit(gate.blocker(3));
  gate.wait_started();
  // While the work runs, a 1 ms result and a zero-timeout exception both throw TimeoutError, and
  // wait returns false instead of throwing.
  EXPECT_THROW(f.result(std::chrono::milliseconds(1)), TimeoutError);
  EXPECT_THROW(f.exception(Duration::zero()), TimeoutError);
  EXPECT_FALSE(f.wait(Duration::zero()));
  gate.open.set();
  EXPECT_EQ(f.result(kLong), 3);
}

TEST(ThreadPoolExecutorTest, DoneCallbacksRunOnCompletionOrAtOnceAndNeverThrow) {
  test_support::BackgroundErrorCapture errors;
  Gate gate;
  ThreadPoolExecutor pool(1, "callbacks");
  auto f = pool.submit(gate.blocker(5));
  gate.wait_started();

  BlockingQueue<std::string> calls;
  // Callbacks added before completion run on the worker (callbacks_0) in the order they were
  // added. The throwing second callback does not stop the third.
  f.add_done_callback([&](const Future<int>& done) {
    calls.put("first on " + current_thread_name() + " value " + std::to_string(done.result(Duration::zero())));
  });
  f.add_done_callback([](const Future<int>&) { throw RuntimeError("callback failed"); });
  f.add_done_callback([&](const Future<int>&) { calls.put("third"); });
  EXPECT_EQ(calls.size(), 0u);

  gate.open.set();
  EXPECT_EQ(calls.get(kLong), "first on callbacks_0 value 5");
  EXPECT_EQ(calls.get(kLong), "third");
  // The report of the failed callback arrives from the worker thread, so the test waits for it
  // instead of reading at once.
  ASSERT_TRUE(errors.wait_for(1));
  EXPECT_THAT(errors.reports(), ElementsAre("done callback of a future|RuntimeError: callback failed"));

  // Once done, a new callback runs at once on the adding thread.
  std::string ran_on;
  // On a done future the callback runs synchronously on the adding thread, so `ran_on` is already
  // set on the next line. A throwing callback is reported rather than propagated, which makes the
  // second report.
  f.add_done_callback([&](const Future<int>&) { ran_on = current_thread_name(); });
  EXPECT_EQ(ran_on, current_thread_name());
  EXPECT_NO_THROW(f.add_done_callback([](const Future<int>&) { throw RuntimeError("again"); }));
  EXPECT_EQ(errors.reports().size(), 2u);
}

TEST(ThreadPoolExecutorTest, ShutdownFromOwnWorkerWaitsForOthersWithoutJoiningItself) {
  Gate gate;
  ThreadPoolExecutor pool(2, "self");
  auto other = pool.submit(gate.blocker(1));
  gate.wait_started();
  // This work runs on the second worker. It opens the gate, then shuts down with wait from inside
  // the pool: the shutdown must wait for the other worker but must not join its own thread.
  auto self = pool.submit([&] {
    gate.open.set();
    pool.shutdown(/*wait=*/true);
    return 2;  // reached only once the other worker ended
  });
  EXPECT_EQ(self.result(kLong), 2);
  EXPECT_EQ(other.result(Duration::zero()), 1);
}

TEST(ThreadPoolExecutorTest, WorkersShuttingDownTogetherDoNotWaitForEachOther) {
  // Each worker waits for the others, but not for one that is itself waiting
  // in shutdown: otherwise the two wait for each other for ever.
  auto pool = std::make_unique<ThreadPoolExecutor>(2, "both");
  BlockingQueue<int> arrived;
  Event all_arrived;
  // Builds work that reports its arrival, waits until both workers have arrived, then shuts the
  // pool down with wait from inside the pool.
  auto shut_down = [&](int value) {
    return [&, value] {
      arrived.put(value);
      if (!all_arrived.wait(kLong)) throw TimeoutError("the other worker never started");
      pool->shutdown(/*wait=*/true);
      return value;
    };
  };
  auto first = pool->submit(shut_down(1));
  auto second = pool->submit(shut_down(2));
  // Both arrivals prove each worker holds one of the two pieces of work before either calls
  // shutdown.
  ASSERT_TRUE(arrived.get(kLong) && arrived.get(kLong));
  all_arrived.set();
  const bool both_done = first.wait(kLong) && second.wait(kLong);
  if (!both_done) {
    (void)pool.release();  // its workers are stuck: leave them rather than hang here
    FAIL() << "workers that shut the pool down together waited for each other";
  }
  EXPECT_EQ(first.result(), 1);
  EXPECT_EQ(second.result(), 2);
}

TEST(ThreadPoolExecutorTest, OwnWorkerMayDestroyTheExecutor) {
  auto pool = std::make_unique<ThreadPoolExecutor>(2, "owner");
  Event destroyed;
  auto f = pool->submit([&] {
    // Destroys the executor from one of its own workers. The future keeps the result after the
    // pool is gone, and `destroyed` proves that reset returned.
    pool.reset();
    destroyed.set();
    return current_thread_name();
  });
  ASSERT_TRUE(destroyed.wait(kLong));
  EXPECT_EQ(f.result(kLong), "owner_0");
  EXPECT_EQ(pool, nullptr);
}

TEST(ThreadPoolExecutorTest, DestructorWaitsForQueuedWork) {
  std::atomic<int> ran{0};
  {
    ThreadPoolExecutor pool(2, "dtor");
    // The futures are dropped at once; the destructor still waits until all 20 pieces of work have
    // run.
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace runtime
