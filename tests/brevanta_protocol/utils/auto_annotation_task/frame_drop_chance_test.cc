/*
 * Tests FrameDropChanceController, which reads a queue's pending count through a PendingQueueGauge
 * and runs it through a PID controller against a threshold of one tenth of the capacity. It
 * recomputes a drop chance at most once per interval, and in these tables that chance stays
 * between 0 and 0.9. The fixture supplies a gauge whose count and read failures the test sets,
 * plus a fake clock that each test advances before calling adjust(). Tables of expected chances
 * are checked to within 5e-4. Further tests pin down construction errors, gains and bounds,
 * interval timing, failed reads and use with a bounded executor.
 */
#include "brevanta_protocol/utils/auto_annotation_task/frame_drop_chance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "runtime/errors.h"
#include "support/fake_clock.h"

namespace brevanta_protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Table builders: repeat makes `times` copies of a value, and concat appends b to its own copy of
// a.
std::vector<int> repeat(int value, int times) { return std::vector<int>(static_cast<size_t>(times), value); }
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<double> repeat_d(double value, int times) { return std::vector<double>(static_cast<size_t>(times), value); }
std::vector<double> concat_d(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A queue whose pending count the test sets.
class FrameDropChanceTest : public ::testing::Test {
 protected:
  // The reader lambda captures this, so it reads pending_ at each call rather than at
  // construction, and it throws RuntimeError while fail_reads_ is set. The fixture must outlive
  // every controller that holds the gauge.
  PendingQueueGauge gauge(int capacity) {
    return {capacity, [this] {
              if (fail_reads_) throw runtime::RuntimeError("queue unreadable");
              return pending_.load();
            }};
  }

  test_support::FakeClock clock_;
  // Set by each test before adjust(), and read through the gauge.
  std::atomic<int> pending_{0};
  bool fail_reads_ = false;
};

TEST_F(FrameDropChanceTest, WorkedRowsAtCapacity500) {
  struct Case {
    std::string name;
    std::vector<int> pending;      // at each recomputation
    std::vector<double> chances;   // after each recomputation
    int skip = 0;                  // recomputations whose chance is not checked
  };
  // Example: "full for 17, then empty" runs 37 recomputations and lists 20 chances with skip 17,
  // so 0.469 is compared with recomputation 18 and the three trailing zeros with 35 to 37. A
  // pending count of 50 equals the threshold for capacity 500, so it never raises the chance.
  const std::vector<Case> cases = {
      {"full throughout", repeat(500, 20),
       concat_d({0.675, 0.581, 0.659, 0.729, 0.793, 0.850}, repeat_d(0.9, 14))},
      {"full for 17, then empty", concat(repeat(500, 17), repeat(0, 20)),
       concat_d({0.469, 0.590, 0.519, 0.455, 0.397, 0.345, 0.297, 0.254, 0.215, 0.180, 0.148, 0.119, 0.093, 0.069,
                 0.048, 0.029, 0.011},
                repeat_d(0.0, 3)),
       17},
      {"empty throughout", repeat(0, 5), repeat_d(0.0, 5)},
      {"at the threshold throughout", repeat(50, 5), repeat_d(0.0, 5)},
      {"rising load", {100, 200, 300, 400, 500}, {0.075, 0.215, 0.352, 0.507, 0.676}},
      {"half full eight times, then empty", concat(repeat(250, 8), repeat(0, 8)),
       {0.300, 0.258, 0.293, 0.324, 0.352, 0.378, 0.401, 0.422, 0.066, 0.135, 0.108, 0.083, 0.060, 0.040, 0.021,
        0.004}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller per case keeps PID state from carrying over, and advancing exactly the
    // 5-second interval makes each adjust() recompute.
    FrameDropChanceController controller(gauge(500), seconds(5), clock_);
    std::vector<double> chances;
    for (int p : c.pending) {
      pending_ = p;
      clock_.advance(seconds(5));
      std::optional<double> chance = controller.adjust();
      ASSERT_TRUE(chance.has_value());
      EXPECT_EQ(controller.get(), *chance);
      chances.push_back(*chance);
    }
    // The count includes the unchecked leading recomputations, so a case whose tables disagree in
    // length fails here.
    ASSERT_EQ(chances.size(), c.chances.size() + static_cast<size_t>(c.skip));
    for (size_t i = 0; i < c.chances.size(); ++i) {
      EXPECT_NEAR(chances[i + static_cast<size_t>(c.skip)], c.chances[i], 5e-4) << "recomputation " << i + c.skip + 1;
    }
  }
}

// A zero interval lets each adjust() recompute without advancing the clock. Steady pending of 500
// pushes the integral down each step until it reaches integral_min at the 17th step and stays
// clamped there.
TEST_F(FrameDropChanceTest, FullQueueDrivesIntegralToItsLowerBoundAtThe17thRecomputation) {
  FrameDropChanceController controller(gauge(500), seconds(0), clock_);
  pending_ = 500;
  for (int i = 1; i <= 20; ++i) {
    controller.adjust();
    const PIDController pid = controller.pid_controller();
    if (i < 17) {
      EXPECT_GT(pid.integral(), pid.integral_min) << i;
    } else {
      EXPECT_EQ(pid.integral(), pid.integral_min) << i;
    }
  }
  // From then on the output is -1.2: 0.4 + 0.8 from the proportional and integral terms.
  PIDController pid = controller.pid_controller();
  EXPECT_NEAR(pid.compute(50.0, 500.0), -1.2, 1e-9);
}

// Expected threshold is capacity times 0.1 as a double, so capacity 3 gives 0.30000000000000004.
// Capacity 1 fails a different check from zero or negative capacity, and both failures throw
// InvalidArgumentError.
TEST_F(FrameDropChanceTest, ConstructionByCapacity) {
  struct Case {
    std::string name;
    int capacity;
    std::optional<std::string> error;
    double threshold = 0;
  };
  const std::vector<Case> cases = {
      {"default capacity", 500, std::nullopt, 50.0},
      {"smallest accepted", 2, std::nullopt, 0.2},
      {"threshold is the double product", 3, std::nullopt, 0.30000000000000004},
      {"one slot leaves too little room", 1, "queue_remaining_capacity must be greater than or equal with 1"},
      {"zero", 0, "max_queue_size must be positive."},
      {"negative", -4, "max_queue_size must be positive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      FrameDropChanceController controller(gauge(c.capacity), seconds(1), clock_);
      ASSERT_FALSE(c.error.has_value());
      EXPECT_EQ(controller.queue_size_threshold(), c.threshold);
      EXPECT_EQ(controller.get(), 0.0);
    } catch (const runtime::InvalidArgumentError& e) {
      // Comparing optionals also fails a case that expects success but throws, because its error
      // is nullopt.
      EXPECT_EQ(std::optional<std::string>(e.what()), c.error);
    }
  }
}

// Gains scale with the room above the threshold: 500 − 50 = 450, so kp is 0.4/450 and ki is
// 0.095/450. The integral bounds are checked through their products with ki, −0.8 and 0.1.
TEST_F(FrameDropChanceTest, GainsAndBoundsFollowTheCapacity) {
  FrameDropChanceController controller(gauge(500), seconds(1), clock_);
  const PIDController pid = controller.pid_controller();
  EXPECT_DOUBLE_EQ(pid.kp, 0.4 / 450);
  EXPECT_DOUBLE_EQ(pid.kd, 0.0004);
  EXPECT_DOUBLE_EQ(pid.ki, 0.095 / 450);
  EXPECT_DOUBLE_EQ(pid.integral_decay_rate, 0.1);
  EXPECT_DOUBLE_EQ(pid.ki * pid.integral_min, -0.8);
  EXPECT_DOUBLE_EQ(pid.ki * pid.integral_max, 0.1);
}

// The interval is counted from construction, and a recomputation restarts it. 4999 ms is too soon,
// while exactly 5000 ms recomputes.
TEST_F(FrameDropChanceTest, RecomputesAtMostOncePerInterval) {
  FrameDropChanceController controller(gauge(500), seconds(5), clock_);
  pending_ = 500;
  clock_.advance(milliseconds(4999));
  EXPECT_EQ(controller.adjust(), std::nullopt);  // too soon after construction
  EXPECT_EQ(controller.get(), 0.0);
  clock_.advance(milliseconds(1));  // exactly the interval recomputes
  EXPECT_NEAR(controller.adjust().value(), 0.675, 5e-4);
  clock_.advance(milliseconds(4999));
  EXPECT_EQ(controller.adjust(), std::nullopt);  // the recomputation restarted the interval
  EXPECT_NEAR(controller.get(), 0.675, 5e-4);
}

// With a zero interval, elapsed time is taken as one unit, so the second call gives 0.581, the
// same as the second 5-second step in the first table.
TEST_F(FrameDropChanceTest, ZeroIntervalRecomputesEveryTimeAsOneUnitOfTime) {
  FrameDropChanceController controller(gauge(500), seconds(0), clock_);
  pending_ = 500;
  EXPECT_NEAR(controller.adjust().value(), 0.675, 5e-4);
  EXPECT_NEAR(controller.adjust().value(), 0.581, 5e-4);  // no time passed, still one unit
}

// A throwing read propagates out of adjust() and leaves the chance, time stamp and PID state
// unchanged.
TEST_F(FrameDropChanceTest, FailedQueueReadChangesNothing) {
  FrameDropChanceController controller(gauge(500), seconds(1), clock_);
  pending_ = 500;
  clock_.advance(seconds(1));
  fail_reads_ = true;
  EXPECT_THROW(controller.adjust(), runtime::RuntimeError);
  EXPECT_EQ(controller.get(), 0.0);
  fail_reads_ = false;
  // Neither the time stamp nor the PID state moved: this is still the first step.
  EXPECT_NEAR(controller.adjust().value(), 0.675, 5e-4);
}

// The controller can also watch an executor directly. A queue of 20 gives threshold 2.0, and an
// empty queue gives a chance of 0.0.
TEST_F(FrameDropChanceTest, WatchesABoundedExecutor) {
  ThreadPoolExecutorLimitedDeque executor({.max_workers = 1, .max_queue_size = 20});
  FrameDropChanceController controller(executor, seconds(1), clock_);
  EXPECT_EQ(controller.queue_size_threshold(), 2.0);
  clock_.advance(seconds(1));
  EXPECT_EQ(controller.adjust(), 0.0);  // nothing pending
}

}  // namespace
}  // namespace brevanta_protocol
