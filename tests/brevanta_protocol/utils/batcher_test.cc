/*
 * Tests Batcher<T>, which collects added items and hands them out through `get` in insertion
 * order, in batches of at most `batch_size`. A full batch is released at once. A partial batch, or
 * an empty list, is released only when forced or when the flush interval has passed since the last
 * release. The interval starts at the first `get`, and it is timed with a FakeClock the tests
 * advance by hand. `peek_last` and the rejection of batch sizes below 1 are covered too.
 */
#include "brevanta_protocol/utils/batcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "support/fake_clock.h"

namespace brevanta_protocol {
namespace {

using std::chrono::milliseconds;
using Batch = std::vector<int>;

// Returns `n` consecutive ints starting at `from`, used as distinct, ordered items.
std::vector<int> iota(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Sizes of successive `get` results; -1 stands for "nothing due" (nullopt).
std::vector<int> drain_sizes(Batcher<int>& b, bool force, int max_calls) {
  std::vector<int> sizes;
  for (int i = 0; i < max_calls; ++i) {
    std::optional<Batch> got = b.get(force);
    sizes.push_back(got ? static_cast<int>(got->size()) : -1);
    // Stops at the first nullopt or empty batch, because a forced `get` on an empty batcher keeps
    // returning empty lists; `max_calls` bounds the loop anyway.
    if (!got || got->empty()) break;
  }
  return sizes;
}

class BatcherTest : public ::testing::Test {
 protected:
  test_support::FakeClock clock_;
};

// Time that passes before the first `get` is not counted, because no flush time is set until then.
// A `get` exactly 1000 ms after the first one releases the partial batch.
TEST_F(BatcherTest, IntervalStartsAtFirstGetAndReleasesPartialBatchWhenItPasses) {
  Batcher<int> b(10, milliseconds(1000), clock_);
  b.add({1, 2, 3});
  clock_.advance(milliseconds(5000));  // before the first get: does not count
  EXPECT_EQ(b.get(), std::nullopt);
  clock_.advance(milliseconds(999));
  EXPECT_EQ(b.get(), std::nullopt);
  clock_.advance(milliseconds(1));  // exactly the interval releases
  EXPECT_EQ(b.get(), (Batch{1, 2, 3}));
  EXPECT_TRUE(b.current_batch.empty());
}

TEST_F(BatcherTest, DrainSequences) {
  struct Case {
    std::string name;
    int batch_size;
    int pending;
    bool force;
    std::vector<int> sizes;
    int left;
  };
  // With 300 items in batches of 128, two full batches leave 300 - 256 = 44 items. Unforced, those
  // wait; forced, they come out as a third batch, followed by an empty list.
  const std::vector<Case> cases = {
      {"exactly full releases at once", 5, 5, false, {5, -1}, 0},
      {"full batches only, remainder waits", 128, 300, false, {128, 128, -1}, 44},
      {"forced drains to an empty list", 128, 300, true, {128, 128, 44, 0}, 0},
      {"forced on empty gives empty list", 4, 0, true, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher<int> b(c.batch_size, milliseconds(1000), clock_);
    b.add(iota(0, c.pending));
    EXPECT_EQ(drain_sizes(b, c.force, 10), c.sizes);
    EXPECT_EQ(b.current_batch.size(), static_cast<size_t>(c.left));
  }
}

// Items from separate `add` calls join one queue, so a batch can span both calls, and the rest
// stays in `current_batch`.
TEST_F(BatcherTest, BatchesKeepOrderAndRemainderStaysPending) {
  Batcher<int> b(3, milliseconds(1000), clock_);
  b.add(iota(0, 4));
  b.add({4});
  EXPECT_EQ(b.get(), (Batch{0, 1, 2}));
  EXPECT_EQ(b.current_batch, (Batch{3, 4}));
}

// Both a forced release and an interval release restart the timer, even when they hand out an
// empty list. After the forced release at 600 ms, another 600 ms is not enough, but 400 ms more
// reaches the full 1000 ms.
TEST_F(BatcherTest, EveryReleaseRestartsTheInterval) {
  Batcher<int> b(10, milliseconds(1000), clock_);
  EXPECT_EQ(b.get(), std::nullopt);
  clock_.advance(milliseconds(600));
  EXPECT_EQ(b.get(/*force=*/true), Batch{});  // empty forced release restarts it
  clock_.advance(milliseconds(600));
  EXPECT_EQ(b.get(), std::nullopt);
  clock_.advance(milliseconds(400));
  EXPECT_EQ(b.get(), Batch{});  // interval passed with nothing pending: empty list
  EXPECT_EQ(b.get(), std::nullopt);
}

// With a zero interval, the interval has always passed, so each `get` releases, and an empty list
// once nothing is pending.
TEST_F(BatcherTest, ZeroIntervalMakesEveryGetARelease) {
  Batcher<int> b(10, milliseconds(0), clock_);
  b.add({7});
  EXPECT_EQ(b.get(), Batch{7});
  EXPECT_EQ(b.get(), Batch{});
}

// Adding an empty list neither queues anything nor starts the flush timer.
TEST_F(BatcherTest, AddOfNothingChangesNothing) {
  Batcher<int> b(10, milliseconds(1000), clock_);
  b.add({});
  EXPECT_TRUE(b.current_batch.empty());
  EXPECT_EQ(b.last_flush_time, std::nullopt);
}

// `peek_last` returns the newest pending item, or nullopt when none is pending, without taking it
// out.
TEST_F(BatcherTest, PeekLastLeavesItemsPending) {
  Batcher<std::string> b(10, milliseconds(1000), clock_);
  EXPECT_EQ(b.peek_last(), std::nullopt);
  b.add({"a", "b"});
  EXPECT_EQ(b.peek_last(), "b");
  EXPECT_EQ(b.current_batch.size(), 2u);
}

// Both 0 and -1 must throw InvalidArgumentError with this exact message, and the constructor must
// not return.
TEST_F(BatcherTest, BatchSizeBelowOneIsRefused) {
  for (int size : {0, -1}) {
    SCOPED_TRACE(size);
    try {
      Batcher<int> b(size, milliseconds(1000), clock_);
      ADD_FAILURE() << "no error";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "batch_size must be greater than 0");
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
