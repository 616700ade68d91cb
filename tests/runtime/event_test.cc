#include "runtime/event.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/interrupt.h"

#include <chrono>
#include <thread>
#include <vector>

namespace runtime {
namespace {

constexpr Duration kLong = std::chrono::seconds(30);

TEST(EventTest, SetWakesAllWaitersUntilCleared) {
  Event event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(std::chrono::milliseconds(1)));
  EXPECT_FALSE(event.wait(Duration(-5)));  // negative counts as zero

  std::vector<std::thread> waiters;
  std::vector<int> woke(3, 0);
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { woke[i] = event.wait(kLong) ? 1 : 0; });
  event.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, (std::vector<int>{1, 1, 1}));

  EXPECT_TRUE(event.wait(Duration::zero()));
  EXPECT_TRUE(event.wait(Duration::max()));  // a huge timeout does not overflow
  EXPECT_TRUE(event.wait());
  event.clear();
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(Duration::zero()));
}

// Tests run on the process's main thread, where an interrupt ends the wait.
TEST(EventTest, AnInterruptEndsAnInterruptibleWaitOnTheMainThreadOnly) {
  ASSERT_TRUE(is_main_thread());
  Event event;
  // Raised while the main thread waits, and raised before the wait begins.
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raise_interrupt();
  });
  EXPECT_THROW(event.wait_interruptible(kLong), Interrupt);
  raiser.join();
  raise_interrupt();
  EXPECT_THROW(event.wait_interruptible(), Interrupt);
  EXPECT_FALSE(interrupt_pending());

  // Elsewhere the interrupt is not seen; a set event still ends the wait.
  raise_interrupt();
  bool other_thread_woke = false;
  std::thread other([&] { other_thread_woke = event.wait_interruptible(std::chrono::milliseconds(20)); });
  other.join();
  EXPECT_FALSE(other_thread_woke);
  clear_interrupt();
  event.set();
  EXPECT_TRUE(event.wait_interruptible(kLong));
}

}  // namespace
}  // namespace runtime
