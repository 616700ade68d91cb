#include "brevanta_protocol/multi_acquire_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "support/bounded_task.h"

namespace brevanta_protocol {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

// Waits (without sleeping) until `count` requests are queued.
::testing::AssertionResult queued(const MultiAcquireSemaphore& sem, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (sem.waiting_count() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << sem.waiting_count() << " queued, expected " << count;
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

// Runs `acquire(n)` on its own thread; done once granted. A test that fails
// early still ends: the task's unblock step returns permits until the call
// has its grant.
std::unique_ptr<test_support::BoundedTask> acquire_async(MultiAcquireSemaphore& sem, std::int64_t n) {
  return std::make_unique<test_support::BoundedTask>([&sem, n] { sem.acquire(n); },
                                                     [&sem] { sem.release(sem.capacity()); });
}

bool granted(const std::unique_ptr<test_support::BoundedTask>& task) { return task->wait_for(kWait); }

TEST(MultiAcquireSemaphoreTest, LaterRequestQueuesBehindWaiterAndOneReleaseGrantsBoth) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(3);
  EXPECT_EQ(sem.value(), 1);

  auto two = acquire_async(sem, 2);
  ASSERT_TRUE(queued(sem, 1));
  // One permit is free, yet the request for it queues behind the earlier one.
  auto one = acquire_async(sem, 1);
  ASSERT_TRUE(queued(sem, 2));
  EXPECT_EQ(sem.value(), 1);

  sem.release(3);
  EXPECT_EQ(sem.waiting_count(), 0u);
  EXPECT_EQ(sem.value(), 1);
  EXPECT_TRUE(granted(two));
  EXPECT_TRUE(granted(one));
}

TEST(MultiAcquireSemaphoreTest, HeadThatDoesNotFitHoldsUpSmallerRequests) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(4);
  auto three = acquire_async(sem, 3);
  ASSERT_TRUE(queued(sem, 1));
  auto one = acquire_async(sem, 1);
  ASSERT_TRUE(queued(sem, 2));

  sem.release(1);  // fits the second request, not the head: nobody is granted
  EXPECT_EQ(sem.waiting_count(), 2u);
  EXPECT_EQ(sem.value(), 1);

  sem.release(2);  // the head fits now and takes everything
  EXPECT_TRUE(granted(three));
  EXPECT_EQ(sem.waiting_count(), 1u);
  EXPECT_EQ(sem.value(), 0);

  sem.release(1);
  EXPECT_TRUE(granted(one));
  EXPECT_EQ(sem.value(), 0);
}

// A stop cancels the waits: queued requests fail without permits, later ones
// fail at once unless they fit, and the count stays true.
TEST(MultiAcquireSemaphoreTest, CancelledWaitsFailAndHoldNoPermit) {
  MultiAcquireSemaphore sem(2);
  sem.acquire(2);
  std::atomic<int> cancelled{0};
  auto waiter = [&sem, &cancelled](std::int64_t n) {
    return std::make_unique<test_support::BoundedTask>(
        [&sem, &cancelled, n] {
          try {
            sem.acquire(n);
          } catch (const AcquireCancelled&) {
            ++cancelled;
          }
        },
        [&sem] { sem.cancel_waits(); });
  };
  auto two = waiter(2);
  ASSERT_TRUE(queued(sem, 1));
  auto one = waiter(1);
  ASSERT_TRUE(queued(sem, 2));

  sem.cancel_waits();
  EXPECT_TRUE(two->wait_for(kWait));
  EXPECT_TRUE(one->wait_for(kWait));
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(sem.waiting_count(), 0u);
  EXPECT_EQ(sem.value(), 0);

  EXPECT_THROW(sem.acquire(1), AcquireCancelled);  // would have to wait
  sem.release(2);
  sem.acquire(1);  // fits at once
  EXPECT_EQ(sem.value(), 1);
  EXPECT_THROW(sem.acquire(2), AcquireCancelled);
  sem.cancel_waits();  // idempotent
  EXPECT_EQ(sem.value(), 1);
}

TEST(MultiAcquireSemaphoreTest, PartialReleaseCompletesTheHead) {
  MultiAcquireSemaphore sem(3);
  sem.acquire(1);
  auto three = acquire_async(sem, 3);
  ASSERT_TRUE(queued(sem, 1));
  EXPECT_EQ(sem.value(), 2);
  sem.release(1);
  EXPECT_TRUE(granted(three));
  EXPECT_EQ(sem.value(), 0);
}

TEST(MultiAcquireSemaphoreTest, AcquireZero) {
  MultiAcquireSemaphore sem(1);
  sem.acquire(1);
  sem.acquire(0);  // nobody waits: at once, although no permit is free

  auto one = acquire_async(sem, 1);
  ASSERT_TRUE(queued(sem, 1));
  auto zero = acquire_async(sem, 0);  // others wait: it queues too
  ASSERT_TRUE(queued(sem, 2));
  sem.release(1);
  EXPECT_TRUE(granted(one));
  EXPECT_TRUE(granted(zero));
  EXPECT_EQ(sem.value(), 0);
}

TEST(MultiAcquireSemaphoreTest, ReleaseBeyondTheCapacityIsNotPrevented) {
  MultiAcquireSemaphore sem(2);
  sem.release(3);
  EXPECT_EQ(sem.value(), 5);
  sem.acquire(2);
  EXPECT_EQ(sem.value(), 3);
}

TEST(MultiAcquireSemaphoreTest, RequestsThatCouldNeverBeGrantedFailAtOnce) {
  MultiAcquireSemaphore sem(4);
  EXPECT_THROW(sem.acquire(5), runtime::InvalidArgumentError);
  EXPECT_THROW(sem.acquire(-1), runtime::InvalidArgumentError);
  EXPECT_THROW(sem.release(-1), runtime::InvalidArgumentError);
  EXPECT_THROW(MultiAcquireSemaphore(-1), runtime::InvalidArgumentError);
  EXPECT_EQ(sem.value(), 4);
  EXPECT_EQ(sem.waiting_count(), 0u);
  sem.acquire(4);  // the capacity itself is fine
}

// Many threads taking and returning random counts never hold more than the
// capacity together, and every permit comes back.
TEST(MultiAcquireSemaphoreTest, StressNeverOvercommits) {
  constexpr int kCapacity = 6;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  MultiAcquireSemaphore sem(kCapacity);
  std::atomic<int> held{0};
  std::atomic<int> max_held{0};
  std::atomic<bool> overcommitted{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::uniform_int_distribution<int> count(0, kCapacity);
        for (int i = 0; i < kRounds; ++i) {
          int n = count(rng);
          sem.acquire(n);
          int now = held.fetch_add(n) + n;
          if (now > kCapacity) overcommitted = true;
          int seen = max_held.load();
          while (now > seen && !max_held.compare_exchange_weak(seen, now)) {
          }
          held.fetch_sub(n);
          sem.release(n);
        }
      });
    }
  }
  EXPECT_FALSE(overcommitted.load());
  EXPECT_LE(max_held.load(), kCapacity);
  EXPECT_EQ(sem.value(), kCapacity);
  EXPECT_EQ(sem.waiting_count(), 0u);
}

}  // namespace
}  // namespace brevanta_protocol
