#include "runtime/event.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace runtime
