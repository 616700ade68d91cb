/*
 * Tests a FIFO queue shared between threads. Timed get and put give up when the queue is empty or
 * full, and blocking put and get are woken by the other side. abandon releases only producers that
 * are waiting for room, and many producers and consumers pass every item through. An Event marks
 * that a call has returned, so a short wait shows a call is still blocked and a long wait shows it
 * came back.
 */
#include "runtime/blocking_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/event.h"

namespace runtime {
namespace {

// kLong only bounds waits that should end at once, so a hang fails the test instead of stalling
// it; kShort is how long a call must stay blocked to count as blocked.
constexpr Duration kLong = std::chrono::seconds(30);
constexpr Duration kShort = std::chrono::milliseconds(10);

TEST(BlockingQueueTest, KeepsOrderAndTimesOutWhenEmptyOrFull) {
  BlockingQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.get(kShort).has_value());
  EXPECT_FALSE(q.get(Duration::zero()).has_value());

  q.put(std::make_unique<int>(1));
  auto second = std::make_unique<int>(2);
  EXPECT_TRUE(q.put(std::move(second), Duration::zero()));
  EXPECT_TRUE(q.full());
  EXPECT_EQ(q.size(), 2u);

  auto third = std::make_unique<int>(3);
  // Capacity is 2 and both slots are taken, so this put waits kShort and returns false.
  EXPECT_FALSE(q.put(std::move(third), kShort));
  ASSERT_NE(third, nullptr);  // a refused item stays with the caller
  EXPECT_EQ(*third, 3);

  EXPECT_EQ(*q.get(), 1);
  EXPECT_EQ(**q.get(kLong), 2);
  EXPECT_TRUE(q.empty());
}

TEST(BlockingQueueTest, PutWaitsForRoomAndGetWaitsForItems) {
  BlockingQueue<int> q(1);
  q.put(1);
  Event put_returned;
  std::thread producer([&] {
    q.put(2);
    put_returned.set();
  });
  EXPECT_FALSE(put_returned.wait(kShort));  // still full
  EXPECT_EQ(q.get(), 1);
  EXPECT_TRUE(put_returned.wait(kLong));
  producer.join();
  EXPECT_EQ(q.get(), 2);

  std::thread late_producer([&] { q.put(3); });
  EXPECT_EQ(q.get(kLong), 3);
  late_producer.join();
}

TEST(BlockingQueueTest, AbandonReleasesOnlyPutsThatFindTheQueueFull) {
  BlockingQueue<int> q(1);
  EXPECT_TRUE(q.put_unless_abandoned(1));
  Event gave_up;
  std::thread producer([&] {
    if (!q.put_unless_abandoned(2)) gave_up.set();
  });
  EXPECT_FALSE(gave_up.wait(kShort));  // waits for room until abandoned
  q.abandon();
  EXPECT_TRUE(gave_up.wait(kLong));
  producer.join();
  EXPECT_FALSE(q.put_unless_abandoned(3));  // still full: refused at once
  EXPECT_EQ(q.get(), 1);
  EXPECT_TRUE(q.put_unless_abandoned(4));  // room: abandoning does not refuse it
  EXPECT_EQ(q.get(), 4);
}

TEST(BlockingQueueTest, UnboundedNeverBlocksPut) {
  BlockingQueue<int> q;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.put(i, Duration::zero()));
  EXPECT_FALSE(q.full());
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_EQ(q.size(), 10000u);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  BlockingQueue<int> q(8);
  std::vector<std::vector<int>> received(kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.put(p * kPerProducer + i);
      q.put(-1);  // end marker, one per producer
    });
  }
  std::mutex mu;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        auto v = q.get(kLong);
        // An empty optional means nothing came within kLong. There are four markers for four
        // consumers, and each consumer stops at the first marker it takes.
        if (!v || *v < 0) return;
        std::lock_guard lock(mu);
        // The value is split back into producer and index: for example, 4005 with kPerProducer
        // 2000 goes to received[2] as 5.
        received[*v / kPerProducer].push_back(*v % kPerProducer);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(received[p].size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
  }
  // All 8004 items (4 × 2000 values plus 4 markers) were taken, so nothing is left.
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace runtime
