#include "brevanta_protocol/utils/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/event.h"
#include "support/background_errors.h"
#include "support/fake_clock.h"

namespace brevanta_protocol {
namespace {

using runtime::Duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLongWait = seconds(30);
constexpr Duration kInterval = seconds(300);

// Drives the watchdog's waits from a fake clock: a wait returns true as soon
// as the event is set, false once the clock has reached its deadline. The
// test learns through `wait_for_waits` that the thread is inside its n-th wait.
class FakeResetTimer {
 public:
  explicit FakeResetTimer(test_support::FakeClock& clock) : clock_(clock) {}

  Watchdog::ResetWaiter waiter() {
    return [this](const runtime::Event& event, Duration timeout) { return wait(event, timeout); };
  }

  bool wait_for_waits(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLongWait, [&] { return timeouts_.size() >= n; });
  }
  std::vector<Duration> timeouts() {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

 private:
  bool wait(const runtime::Event& event, Duration timeout) {
    const runtime::MonoTime deadline = clock_.mono_now() + timeout;
    {
      std::lock_guard lock(mu_);
      timeouts_.push_back(timeout);
      changed_.notify_all();
    }
    // The event has no hook for the fake clock, so this fake looks at both in
    // short real-time slices; which one ends the wait is decided by the test.
    for (;;) {
      if (event.wait(milliseconds(1))) return true;
      if (clock_.mono_now() >= deadline) return event.is_set();
    }
  }

  test_support::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Duration> timeouts_;  // guarded by mu_
};

class WatchdogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Watchdog> make(Duration interval = kInterval) {
    return std::make_unique<Watchdog>(
        interval,
        [this] {
          fire_times_.push_back(clock_.mono_now());
          fired_.set();
        },
        timer_.waiter());
  }

  test_support::FakeClock clock_;
  FakeResetTimer timer_{clock_};
  runtime::Event fired_;
  std::vector<runtime::MonoTime> fire_times_;  // written on the watchdog thread; read after it ended
};

TEST_F(WatchdogTest, FiresOnceOneIntervalAfterStartWithoutReset) {
  auto dog = make();
  const runtime::MonoTime started = clock_.mono_now();
  dog->start();
  ASSERT_TRUE(timer_.wait_for_waits(1));
  clock_.advance(kInterval);
  ASSERT_TRUE(fired_.wait(kLongWait));
  dog->stop(/*wait=*/true);  // the thread has ended: returns at once
  EXPECT_EQ(fire_times_, std::vector<runtime::MonoTime>{started + kInterval});
  EXPECT_EQ(timer_.timeouts(), std::vector<Duration>{kInterval});  // it waited once, for the interval
  dog->reset();  // spent: nothing observable
  dog->stop(/*wait=*/true);
  EXPECT_EQ(fire_times_.size(), 1u);
}

TEST_F(WatchdogTest, ResetSequences) {
  struct Case {
    std::string name;
    bool reset_before_start;
    int resets_while_running;  // each after half an interval
    bool let_it_fire;
  };
  const std::vector<Case> cases = {
      {"reset before start only delays the first wait", true, 0, true},
      {"frequent resets keep it quiet", false, 5, false},
      {"fires one interval after the wake-up that followed the last reset", false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fired_.clear();
    fire_times_.clear();
    test_support::FakeClock clock;
    FakeResetTimer timer(clock);
    runtime::MonoTime fired_at{};
    Watchdog dog(
        kInterval,
        [&] {
          fired_at = clock.mono_now();
          fired_.set();
        },
        timer.waiter());
    if (c.reset_before_start) dog.reset();
    dog.start();
    size_t waits = c.reset_before_start ? 2 : 1;
    ASSERT_TRUE(timer.wait_for_waits(waits));
    for (int i = 0; i < c.resets_while_running; ++i) {
      clock.advance(kInterval / 2);
      dog.reset();
      ASSERT_TRUE(timer.wait_for_waits(++waits));
    }
    const runtime::MonoTime last_wake = clock.mono_now();
    if (c.let_it_fire) {
      clock.advance(kInterval);
      ASSERT_TRUE(fired_.wait(kLongWait));
    }
    dog.stop(/*wait=*/true);
    EXPECT_EQ(fired_.is_set(), c.let_it_fire);
    if (c.let_it_fire) {
      EXPECT_EQ(fired_at, last_wake + kInterval);
    }
    EXPECT_EQ(timer.timeouts(), std::vector<Duration>(waits, kInterval));
  }
}

TEST_F(WatchdogTest, StopSequences) {
  {
    SCOPED_TRACE("stop before start: the started thread ends at its first wait");
    auto dog = make();
    dog->stop(/*wait=*/true);  // not alive: returns at once
    dog->start();
    dog->stop(/*wait=*/true);
    EXPECT_FALSE(fired_.is_set());
  }
  {
    SCOPED_TRACE("stop without waiting, then again with waiting");
    auto dog = make();
    dog->start();
    ASSERT_TRUE(timer_.wait_for_waits(2));
    dog->stop(/*wait=*/false);
    dog->stop(/*wait=*/false);
    dog->stop(/*wait=*/true);
    clock_.advance(kInterval * 2);
    EXPECT_FALSE(fired_.is_set());
  }
  {
    SCOPED_TRACE("destroyed while running: joins without firing");
    auto dog = make();
    dog->start();
    ASSERT_TRUE(timer_.wait_for_waits(3));
    dog.reset();
    EXPECT_FALSE(fired_.is_set());
  }
}

TEST_F(WatchdogTest, SecondStartIsRefused) {
  auto dog = make();
  dog->start();
  EXPECT_THROW(dog->start(), runtime::RuntimeError);
  dog->stop(/*wait=*/true);
}

TEST_F(WatchdogTest, FailingFunctionEndsOnlyTheWatchdogThread) {
  struct Case {
    std::string name;
    std::function<void(Watchdog&)> body;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"throwing function", [](Watchdog&) { throw runtime::RuntimeError("boom"); }, "watchdog|RuntimeError: boom"},
      {"waiting stop on its own thread", [](Watchdog& self) { self.stop(/*wait=*/true); },
       "watchdog|RuntimeError: cannot join current thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::BackgroundErrorCapture errors;
    std::unique_ptr<Watchdog> dog;
    dog = std::make_unique<Watchdog>(microseconds(1), [&] { c.body(*dog); });  // real time
    dog->start();
    ASSERT_TRUE(errors.wait_for(1));
    dog->stop(/*wait=*/true);
    EXPECT_EQ(errors.reports(), std::vector<std::string>{c.report});
  }
}

TEST_F(WatchdogTest, MayBeDestroyedByItsOwnFunction) {
  runtime::Event done;
  std::unique_ptr<Watchdog> dog;
  dog = std::make_unique<Watchdog>(microseconds(1), [&] {
    dog.reset();  // the owner goes away on the watchdog thread
    done.set();
  });
  dog->start();
  ASSERT_TRUE(done.wait(kLongWait));
  // The sanitizer builds check that the thread touched no freed state.
}

TEST_F(WatchdogTest, HugeIntervalIsClampedNotExpired) {
  Watchdog dog(Duration::max(), [&] { fired_.set(); });  // real waits
  dog.start();
  dog.reset();
  // A wait that overflowed into the past would fire at once. This bounded
  // check can only miss such a fault on a stalled machine, never invent one.
  EXPECT_FALSE(fired_.wait(milliseconds(50)));
  dog.stop(/*wait=*/true);
  EXPECT_FALSE(fired_.is_set());
}

TEST_F(WatchdogTest, ConstructorChecksIntervalThenFunction) {
  struct Case {
    std::string name;
    Duration interval;
    bool callable;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"zero interval", Duration::zero(), true, "interval must be greater than 0"},
      {"negative interval", -seconds(1), true, "interval must be greater than 0"},
      {"both bad report the interval", Duration::zero(), false, "interval must be greater than 0"},
      {"empty function", seconds(1), false, "function must be a callable"},
      {"one microsecond is enough", microseconds(1), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> fn;
    if (c.callable) fn = [] {};
    try {
      Watchdog dog(c.interval, fn);
      EXPECT_EQ(c.error, std::nullopt);
      EXPECT_EQ(dog.interval, c.interval);
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_EQ(std::optional<std::string>(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
