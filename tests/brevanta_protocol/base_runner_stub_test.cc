// API stub refresh, connection-error bookkeeping and the stream registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "brevanta_protocol/base_runner.h"
#include "runtime/errors.h"
#include "runtime/exit_hooks.h"
#include "support/bounded_task.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::Level;
using brevanta::logging::testing::LogCapture;
using test_support::BoundedTask;
using test_support::FakeStubFactory;
using test_support::test_runner_options;
using test_support::TestRunner;
using ::testing::HasSubstr;

// Bound on each blocking wait: long enough for a slow machine, short enough that a hang ends the
// test.
constexpr auto kWait = std::chrono::seconds(30);

// The runner sees `clock` as its time source; it is the last member, so it is destroyed before the
// clock and factory it points to.
class BaseRunnerStubTest : public ::testing::Test {
 protected:
  BaseRunnerStubTest() {
    auto options = test_runner_options(&factory);
    options.timing.clock = &clock;
    // Construction calls the factory once, so every count in these tests starts at 1.
    runner = std::make_unique<TestRunner>(options);
  }

  FakeStubFactory factory;
  test_support::FakeClock clock;
  std::unique_ptr<TestRunner> runner;
};

TEST_F(BaseRunnerStubTest, ConstructionMakesTheFirstStubAndAnUnconditionalRefreshAlwaysCalls) {
  EXPECT_EQ(factory.calls(), 1);
  const auto first = runner->stub.load();
  ASSERT_NE(first, nullptr);

  // Without a snapshot the refresh always calls the factory and swaps in a new stub.
  runner->_update_stub();
  EXPECT_EQ(factory.calls(), 2);
  EXPECT_NE(runner->stub.load(), first);
  EXPECT_NE(runner->stub.load(), nullptr);
}

// Both callers pass the same old stub; the one that gets _stub_update_lock second finds the stub
// already changed and returns without calling the factory.
TEST_F(BaseRunnerStubTest, TwoCallersWithTheSameStaleSnapshotCauseOneRefresh) {
  const auto stale = runner->stub.load();
  factory.set_mode(FakeStubFactory::Mode::kBlockThenSucceed);

  // Released at the end in any case, so that a failed assertion cannot leave
  // a refresh blocked in the factory.
  auto release = [this] { factory.release(); };
  BoundedTask first([&] { runner->_update_stub(stale); }, release);
  // A count of 2 (construction plus the first refresh) means the first caller holds the update
  // lock and is blocked in the factory.
  ASSERT_TRUE(factory.wait_for_calls(2));  // the first refresh is inside the factory
  BoundedTask second([&] { runner->_update_stub(stale); }, release);
  factory.release();
  ASSERT_TRUE(first.wait_for(kWait));
  ASSERT_TRUE(second.wait_for(kWait));

  EXPECT_EQ(factory.calls(), 2);  // construction + one refresh
  EXPECT_NE(runner->stub.load(), stale);
}

// A snapshot that is already out of date makes _update_stub return before taking
// _stub_update_lock, which the test holds so that waiting for it would show.
TEST_F(BaseRunnerStubTest, ASnapshotThatIsNoLongerCurrentReturnsWithoutTheLock) {
  const auto old = runner->stub.load();
  runner->_update_stub();
  std::unique_lock held(runner->_stub_update_lock);
  // Should the call wait for the lock after all, the test fails and lets go
  // of the lock instead of waiting for the call while holding it.
  BoundedTask call([&] { runner->_update_stub(old); }, [&held] {
    if (held.owns_lock()) held.unlock();
  });
  EXPECT_TRUE(call.wait_for(kWait));
  // 2 counts construction and the refresh above; the stale-snapshot call made none.
  EXPECT_EQ(factory.calls(), 2);
}

// In each row the stub and the error count stay as they were and exactly one line is logged; a
// timeout logs a warning, and only the shutdown message sets is_stop.
TEST_F(BaseRunnerStubTest, FailedRefreshesKeepTheStubAndLogTheirOutcome) {
  struct Row {
    const char* name;
    FakeStubFactory::Mode mode;
    std::function<void()> thrower;
    Level level;
    const char* line;
    bool stops;
  };
  const Row rows[] = {
      {"the client fails", FakeStubFactory::Mode::kThrow, [] { throw runtime::Error("connection refused"); },
       Level::error, "Failed to create new gRPC channel", false},
      {"the client returns no pair", FakeStubFactory::Mode::kReturnNull, {}, Level::error,
       "Failed to create new gRPC channel", false},
      {"the client times out itself", FakeStubFactory::Mode::kThrow, [] { throw runtime::TimeoutError("slow"); },
       Level::warning, "Timed out creating new gRPC channel after 46 seconds.", false},
      {"a pool refuses work at shutdown", FakeStubFactory::Mode::kThrow,
       [] { throw runtime::RuntimeError("cannot schedule new futures after interpreter shutdown"); }, Level::error,
       "Failed to create new gRPC channel due to interpreter shutdown", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, since the shutdown row sets it.
    runner->is_stop = false;
    {
      std::lock_guard lock(runner->_error_lock);
      runner->_conn_error_count = 7;
    }
    const auto before = runner->stub.load();
    factory.set_mode(row.mode, row.thrower);
    LogCapture capture;

    runner->_update_stub(before);

    EXPECT_EQ(runner->stub.load(), before);
    EXPECT_EQ(runner->is_stop.load(), row.stops);
    {
      std::lock_guard lock(runner->_error_lock);
      EXPECT_EQ(runner->_conn_error_count, 7);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, row.level);
    EXPECT_THAT(lines[0].message, HasSubstr(row.line));
    // Other errors must not be reported as a shutdown.
    if (!row.stops && row.level == Level::error) {
      EXPECT_THAT(lines[0].message, ::testing::Not(HasSubstr("interpreter shutdown")));
    }
  }
  // The stub did not change, so a caller with the same snapshot tries again.
  factory.set_mode(FakeStubFactory::Mode::kSucceed);
  const auto before = runner->stub.load();
  const int calls = factory.calls();
  runner->_update_stub(before);
  EXPECT_EQ(factory.calls(), calls + 1);
  EXPECT_NE(runner->stub.load(), before);
}

// The 1 ms bound does not cut the call short: the refresh waits for the late client, then logs the
// warning and drops the result, so stub and channel stay as before; 1 ms prints as 0 seconds.
TEST_F(BaseRunnerStubTest, ALateClientIsAwaitedThenDroppedAfterTheBound) {
  auto options = test_runner_options(&factory);
  options.timing.stub_refresh_timeout = std::chrono::milliseconds(1);
  factory.set_mode(FakeStubFactory::Mode::kSucceed);
  TestRunner quick(options);
  const auto before = quick.stub.load();
  const auto channel_before = quick.channel.load();

  factory.set_mode(FakeStubFactory::Mode::kBlockThenSucceed);
  const int calls = factory.calls();
  LogCapture capture;
  // Answers long after the 1 ms bound; the refresh still waits for it, and
  // only then warns and drops it.
  std::atomic<bool> released{false};
  std::size_t lines_before_release = 0;
  std::thread releaser([&] {
    // Timing starts only once the refresh is inside the factory.
    factory.wait_for_calls(calls + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A count taken just before release shows that nothing was logged while the call was still
    // running.
    lines_before_release = capture.messages().size();
    released = true;
    factory.release();
  });
  quick._update_stub();
  // Read right after _update_stub returns, before joining, so it shows whether the release had
  // already happened.
  const bool returned_after_release = released.load();
  releaser.join();

  EXPECT_TRUE(returned_after_release) << "the late call was not awaited";
  EXPECT_EQ(lines_before_release, 0u) << "warned before the late call returned";
  EXPECT_EQ(quick.stub.load(), before);
  EXPECT_EQ(quick.channel.load(), channel_before);
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("Timed out creating new gRPC channel after 0 seconds."));
}

TEST_F(BaseRunnerStubTest, SuccessResetsTheErrorCountAndTime) {
  // After the advance, the expected time can only come from the injected clock.
  clock.advance(std::chrono::hours(3));
  {
    std::lock_guard lock(runner->_error_lock);
    runner->_conn_error_count = 500;  // above MAX_CONN_ERRORS
  }
  LogCapture capture;
  runner->_update_stub(runner->stub.load());
  std::lock_guard lock(runner->_error_lock);
  EXPECT_EQ(runner->_conn_error_count, 0);
  // A successful refresh resets the count to 0 and stamps the clock's wall time.
  EXPECT_EQ(runner->_last_successful_conn_time, clock.wall_now());
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("Successfully created new gRPC channel."));
}

TEST_F(BaseRunnerStubTest, RefreshDuringProcessExitSetsTheStopFlag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child, the hook runs during std::exit; the refresh then fails with the shutdown message
  // and sets is_stop, which the hook prints.
  EXPECT_EXIT(
      {
        [[maybe_unused]] auto* leaked = new TestRunner(test_runner_options(&factory));
        runtime::register_exit_hook([leaked] {
          leaked->is_stop = false;
          leaked->_update_stub();
          std::fprintf(stderr, "is_stop=%d\n", leaked->is_stop.load());
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("Failed to create new gRPC channel due to interpreter shutdown"),
                       HasSubstr("is_stop=1")));
}

// A call for the registry that counts its cancellations.
struct FakeCall final : CancellableCall {
  // Atomic because cancel may run on the thread doing the stop.
  std::atomic<int> cancels{0};
  void cancel() noexcept override { ++cancels; }
};

// The registry holds calls by shared_ptr identity: registering twice keeps one entry, and
// unregistering an unknown or already removed call does nothing.
TEST_F(BaseRunnerStubTest, StreamRegistryHoldsEachCallOnce) {
  auto a = std::make_shared<FakeCall>();
  auto b = std::make_shared<FakeCall>();
  runner->_register_stream(a);
  runner->_register_stream(a);
  runner->_register_stream(b);
  // A new FakeCall is a different pointer, so nothing is removed.
  runner->_unregister_stream(std::make_shared<FakeCall>());  // never registered
  {
    std::lock_guard lock(runner->_active_streams_lock);
    EXPECT_EQ(runner->_active_streams.size(), 2u);
  }
  runner->_unregister_stream(a);
  runner->_unregister_stream(a);
  std::lock_guard lock(runner->_active_streams_lock);
  EXPECT_EQ(runner->_active_streams.size(), 1u);
  EXPECT_TRUE(runner->_active_streams.contains(b));
}

// A stop cancels each registered call once, and any call registered after the stop is cancelled
// when it registers.
TEST_F(BaseRunnerStubTest, AStopCancelsTheLiveCallsAndEveryCallRegisteredAfterIt) {
  auto before = std::make_shared<FakeCall>();
  runner->_register_stream(before);
  runner->stop();
  EXPECT_EQ(before->cancels.load(), 1);
  // A call opened just after the stop must not outlive it.
  auto after = std::make_shared<FakeCall>();
  runner->_register_stream(after);
  EXPECT_EQ(after->cancels.load(), 1);
}

}  // namespace
}  // namespace brevanta_protocol
