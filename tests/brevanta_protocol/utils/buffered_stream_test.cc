#include "brevanta_protocol/utils/buffered_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brevanta/client/grpc_error.h"
#include "runtime/blocking_queue.h"
#include "runtime/event.h"
#include "runtime/interrupt.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::Level;
using brevanta::logging::testing::LogCapture;
using runtime::Duration;
using std::chrono::seconds;

constexpr auto kLongWait = seconds(30);

// Drives the consumer's waits. While delivering, a wait may block up to 30 s
// of real time for an entry that is on its way; after `expire()`, each wait
// moves the fake clock on by its length and looks at the buffer without
// blocking, so the test decides exactly which waits end empty.
class FakeWaits {
 public:
  explicit FakeWaits(test_support::FakeClock& clock) : clock_(clock) {}

  void expire() { expire_ = true; }
  void deliver() { expire_ = false; }

  BufferedStreamTiming timing() {
    BufferedStreamTiming timing;
    timing.clock = &clock_;
    timing.wait = [this](Duration length) -> Duration {
      ++waits_;
      if (!expire_) return kLongWait;
      clock_.advance(length);
      return Duration::zero();
    };
    return timing;
  }
  int waits() const { return waits_; }

 private:
  test_support::FakeClock& clock_;
  std::atomic<bool> expire_{false};
  std::atomic<int> waits_{0};
};

// A wrapped stream fed by the test: each pull blocks until the next step
// (an element, the end, or a failure) is fed, and ends the stream when none
// comes within 30 s, so that a failed test cannot hang its wrapper.
class FeedStream {
 public:
  using Step = std::variant<int, std::monostate, std::exception_ptr>;

  void push(int value) { shared_->steps.put(Step(value)); }
  void end() { shared_->steps.put(Step(std::monostate{})); }
  void fail(std::exception_ptr error) { shared_->steps.put(Step(std::move(error))); }
  // Waits until the read-ahead task has begun a pull.
  bool wait_for_pull() { return shared_->pulls.get(kLongWait).has_value(); }

  runtime::Generator<int> stream() {
    return runtime::generate([shared = shared_]() -> std::optional<int> {
      shared->pulls.put(1);
      std::optional<Step> step = shared->steps.get(kLongWait);
      if (!step) return std::nullopt;
      if (auto* error = std::get_if<std::exception_ptr>(&*step)) std::rethrow_exception(*error);
      if (auto* value = std::get_if<int>(&*step)) return *value;
      return std::nullopt;
    });
  }

 private:
  struct Shared {
    runtime::BlockingQueue<Step> steps;
    runtime::BlockingQueue<int> pulls;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Counts the pulls of an endless stream and notes when its frame is destroyed.
struct PullRecord {
  std::mutex mu;
  std::condition_variable changed;
  int pulls = 0;            // guarded by mu
  bool destroyed = false;   // guarded by mu

  bool wait_for_pulls(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kLongWait, [&] { return pulls >= n; });
  }
  int pull_count() {
    std::lock_guard lock(mu);
    return pulls;
  }
  bool is_destroyed() {
    std::lock_guard lock(mu);
    return destroyed;
  }
};

struct FrameGuard {
  std::shared_ptr<PullRecord> record;
  ~FrameGuard() {
    std::lock_guard lock(record->mu);
    record->destroyed = true;
  }
};

runtime::Generator<int> endless(std::shared_ptr<PullRecord> record) {
  FrameGuard guard{record};
  for (int i = 0;; ++i) {
    {
      std::lock_guard lock(record->mu);
      ++record->pulls;
      record->changed.notify_all();
    }
    co_yield i;
  }
}

runtime::Generator<int> elements(std::vector<int> values) { return runtime::from_range(std::move(values)); }

// Runs `fn` and ends the test program if it does not return within 30 s, so
// that a regression fails fast instead of hanging the suite.
void returns_in_time(const char* what, const std::function<void()>& fn) {
  runtime::Event done;
  std::thread watchdog([&] {
    if (!done.wait(kLongWait)) {
      std::fprintf(stderr, "%s did not return within 30 s\n", what);
      std::_Exit(1);
    }
  });
  fn();
  done.set();
  watchdog.join();
}

class BufferedStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { BufferedStreamBase::shutdown_executor(); }

  test_support::FakeClock clock_;
  FakeWaits waits_{clock_};
};

TEST_F(BufferedStreamTest, DeliversElementsInOrderThenEndsForGood) {
  BufferedStream<int> stream(elements({1, 2, 3}), 2, waits_.timing());
  EXPECT_EQ(stream.buffer_size(), 2);
  EXPECT_EQ(stream.start_time(), std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count());
  std::vector<int> got;
  for (int value : stream) got.push_back(value);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  const int waits = waits_.waits();
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(waits_.waits(), waits);  // the end is reported again without waiting
  EXPECT_TRUE(stream.future().wait(kLongWait));
}

// One element, then the wrapped stream fails. Only RequestStreamUserTooSlow
// reaches the consumer; the other failures are logged as tabled.
TEST_F(BufferedStreamTest, FailuresOfTheWrappedStream) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool reaches_consumer;
    std::optional<Level> level;  // nullopt: nothing logged
    std::string message;         // the line's message starts with this
  };
  const std::vector<Case> cases = {
      {"user too slow", std::make_exception_ptr(RequestStreamUserTooSlow("too slow")), true, std::nullopt, ""},
      {"deadline exceeded", std::make_exception_ptr(brevanta::GrpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "late")),
       false, Level::debug, "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall."},
      {"cancelled", std::make_exception_ptr(brevanta::GrpcError(grpc::StatusCode::CANCELLED, "gone")), false,
       Level::debug, "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping."},
      {"unavailable", std::make_exception_ptr(brevanta::GrpcError(grpc::StatusCode::UNAVAILABLE, "down")), false,
       Level::debug, "RPC UNAVAILABLE. Likely due to the API being down."},
      {"other grpc code", std::make_exception_ptr(brevanta::GrpcError(grpc::StatusCode::INTERNAL, "broken")), false,
       Level::error, "INTERNAL: broken\nRpcError: INTERNAL: broken"},
      {"plain error", std::make_exception_ptr(runtime::RuntimeError("bad item")), false, Level::error,
       "Error fetching from stream\nRuntimeError: bad item"},
      {"standard exception", std::make_exception_ptr(std::logic_error("oops")), false, Level::error,
       "Error fetching from stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    FeedStream feed;
    feed.push(1);
    feed.fail(c.error);
    BufferedStream<int> stream(feed.stream(), 2, waits_.timing());
    EXPECT_EQ(stream.next(), 1);
    if (c.reaches_consumer) {
      try {
        stream.next();
        ADD_FAILURE() << "no error";
      } catch (const RequestStreamUserTooSlow&) {
        EXPECT_EQ(std::current_exception(), c.error);  // the very object thrown
      }
    }
    EXPECT_EQ(stream.next(), std::nullopt);
    const auto lines = capture.lines();
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, *c.level);
    EXPECT_EQ(lines[0].message.rfind(c.message, 0), 0u) << lines[0].message;
  }
}

TEST_F(BufferedStreamTest, AnInterruptEndsTheStreamAndStaysInTheTaskFuture) {
  FeedStream feed;
  feed.fail(std::make_exception_ptr(runtime::Interrupt()));
  BufferedStream<int> stream(feed.stream(), 2, waits_.timing());
  EXPECT_EQ(stream.next(), std::nullopt);
  ASSERT_TRUE(stream.future().wait(kLongWait));
  EXPECT_THROW(stream.future().result(), runtime::Interrupt);
}

TEST_F(BufferedStreamTest, AnEmptyWaitFailsAndALaterElementIsStillDelivered) {
  FeedStream feed;
  BufferedStream<int> stream(feed.stream(), 2, waits_.timing());
  waits_.expire();
  try {
    stream.next();
    ADD_FAILURE() << "no error";
  } catch (const RequestStreamEmpty& e) {
    EXPECT_STREQ(e.what(),
                 "Timeout waiting for runner item after 63 seconds. This could indicate the user is sending a "
                 "request stream too slowly between chunks.");
  }
  feed.push(7);
  waits_.deliver();
  EXPECT_EQ(stream.next(), 7);
  feed.end();
  EXPECT_EQ(stream.next(), std::nullopt);
}

// Each row moves the clock on from construction, then lets one 63 s wait end
// empty: the total budget (1840 s) decides the error.
TEST_F(BufferedStreamTest, TheTotalBudgetTurnsAnEmptyWaitIntoATimeout) {
  struct Case {
    int seconds_before_wait;
    bool timeout;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0, false, "Timeout waiting for runner item after 63 seconds."},
      {1776, false, "Timeout waiting for runner item after 63 seconds."},
      {1777, true,
       "Timeout waiting for runner item after 1840 seconds. Took 1840.0 seconds which is too long to complete the "
       "overall request of streamed requests from the user."},
      {5000, true, "Timeout waiting for runner item after 1840 seconds. Took 5063.0 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds_before_wait);
    FeedStream feed;
    BufferedStream<int> stream(feed.stream(), 2, waits_.timing());
    clock_.advance(seconds(c.seconds_before_wait));
    waits_.expire();
    try {
      stream.next();
      ADD_FAILURE() << "no error";
    } catch (const RequestStreamTimeout& e) {
      EXPECT_TRUE(c.timeout);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    } catch (const RequestStreamEmpty& e) {
      EXPECT_FALSE(c.timeout);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    // An element that arrives within a wait is returned however late it is.
    feed.push(c.seconds_before_wait);
    waits_.deliver();
    EXPECT_EQ(stream.next(), c.seconds_before_wait);
    feed.end();
    EXPECT_EQ(stream.next(), std::nullopt);
  }
}

TEST_F(BufferedStreamTest, BudgetsAreInjectable) {
  FeedStream feed;
  BufferedStreamTiming timing = waits_.timing();
  timing.single_buffer_wait = seconds(5);
  timing.total_buffer_execution = seconds(10);
  BufferedStream<int> stream(feed.stream(), 2, timing);
  waits_.expire();
  EXPECT_THROW(stream.next(), RequestStreamEmpty);  // 5 s
  EXPECT_THROW(stream.next(), RequestStreamTimeout);  // 10 s
  feed.end();
  waits_.deliver();
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST_F(BufferedStreamTest, ABufferSizeOfZeroOrLessHasNoLimit) {
  for (int buffer_size : {0, -1}) {
    SCOPED_TRACE(buffer_size);
    std::vector<int> values(50);
    for (int i = 0; i < 50; ++i) values[static_cast<size_t>(i)] = i;
    BufferedStream<int> stream(elements(values), buffer_size, waits_.timing());
    // The task reads everything and ends although nobody takes anything.
    ASSERT_TRUE(stream.future().wait(kLongWait));
    std::vector<int> got;
    for (int value : stream) got.push_back(value);
    EXPECT_EQ(got, values);
  }
}

TEST_F(BufferedStreamTest, StopLetsARunningTaskGoOnWhileTheBufferHasRoom) {
  FeedStream feed;
  BufferedStream<int> stream(feed.stream(), 3, waits_.timing());
  ASSERT_TRUE(feed.wait_for_pull());
  stream.stop();
  feed.push(1);
  feed.push(2);
  feed.end();
  std::vector<int> got;
  for (int value : stream) got.push_back(value);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(BufferedStreamTest, StopKeepsATaskQueuedBehindAFullPoolFromEverRunning) {
  runtime::Event release;
  runtime::BlockingQueue<int> started;
  std::vector<std::unique_ptr<BufferedStream<int>>> busy;
  struct Releaser {
    runtime::Event& event;
    ~Releaser() { event.set(); }
  };
  for (int i = 0; i < BUFFERED_STREAM_THREAD_POOL_SIZE; ++i) {
    busy.push_back(std::make_unique<BufferedStream<int>>(
        runtime::generate([&]() -> std::optional<int> {
          started.put(1);
          release.wait();
          return std::nullopt;
        }),
        2, waits_.timing()));
  }
  const Releaser releaser{release};  // set before `busy` is destroyed
  for (int i = 0; i < BUFFERED_STREAM_THREAD_POOL_SIZE; ++i) ASSERT_TRUE(started.get(kLongWait));
  EXPECT_EQ(BufferedStreamBase::get_executor()->num_threads(), size_t{BUFFERED_STREAM_THREAD_POOL_SIZE});

  auto queued_record = std::make_shared<PullRecord>();
  auto queued = std::make_unique<BufferedStream<int>>(endless(queued_record), 2, waits_.timing());
  queued->stop();
  EXPECT_TRUE(queued->future().cancelled());
  waits_.expire();
  EXPECT_THROW(queued->next(), RequestStreamEmpty);  // nothing, not even the end, was put
  // Destroying it frees its stream now, not when a worker drops the cancelled task.
  // (The stream's frame, never started, holds the only other share of the record.)
  queued.reset();
  EXPECT_EQ(queued_record.use_count(), 1);

  release.set();
  returns_in_time("shutdown_executor", [] { BufferedStreamBase::shutdown_executor(); });
  EXPECT_EQ(queued_record->pull_count(), 0);
  for (auto& stream : busy) EXPECT_TRUE(stream->future().done());
}

TEST_F(BufferedStreamTest, TheSharedPoolIsMadeOnDemandAndReplacedAfterShutdown) {
  BufferedStreamBase::shutdown_executor();  // no pool: nothing happens
  const auto first = BufferedStreamBase::get_executor();
  EXPECT_EQ(BufferedStreamBase::get_executor(), first);
  EXPECT_EQ(first->max_workers(), BUFFERED_STREAM_THREAD_POOL_SIZE);
  EXPECT_EQ(first->thread_name_prefix(), "BufferedStream");

  BufferedStreamBase::shutdown_executor();
  BufferedStreamBase::shutdown_executor();  // the second call changes nothing
  EXPECT_TRUE(first->is_shutdown());
  const auto second = BufferedStreamBase::get_executor();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_shutdown());

  second->shutdown();  // shut down by someone else: replaced on next use
  BufferedStream<int> stream(elements({4}), 2, waits_.timing());
  EXPECT_NE(BufferedStreamBase::get_executor(), second);
  EXPECT_EQ(stream.next(), 4);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST_F(BufferedStreamTest, AStoppedWrapperFreesItsThreadSoShutdownEnds) {
  auto record = std::make_shared<PullRecord>();
  BufferedStream<int> stream(endless(record), 2, waits_.timing());
  EXPECT_EQ(stream.next(), 0);
  // One taken, two buffered, one held by the put that waits for room.
  ASSERT_TRUE(record->wait_for_pulls(4));
  stream.stop();
  ASSERT_TRUE(stream.future().wait(kLongWait));
  returns_in_time("shutdown_executor", [] { BufferedStreamBase::shutdown_executor(); });
  EXPECT_EQ(record->pull_count(), 4);  // it stopped reading
  // The consumer still gets what was buffered; nothing more was put.
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  waits_.expire();
  EXPECT_THROW(stream.next(), RequestStreamEmpty);
}

TEST_F(BufferedStreamTest, DestroyingAWrapperWhoseTaskIsBlockedWaitsUntilTheTaskLetsGo) {
  auto record = std::make_shared<PullRecord>();
  auto stream = std::make_unique<BufferedStream<int>>(endless(record), 2, waits_.timing());
  const runtime::Future<void> task = stream->future();
  ASSERT_TRUE(record->wait_for_pulls(3));  // two buffered, one held by the blocked put
  returns_in_time("destruction", [&] { stream.reset(); });
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(record->is_destroyed());  // the wrapped stream is gone with the wrapper
  EXPECT_EQ(record->pull_count(), 3);
  returns_in_time("shutdown_executor", [] { BufferedStreamBase::shutdown_executor(); });
}

// The child's side of the test below (a destructor that throws ends the
// process with SIGABRT).
void destroy_through_an_interrupt() {
  FeedStream feed;
  auto stream = std::make_unique<BufferedStream<int>>(feed.stream(), 2);
  if (!feed.wait_for_pull()) std::_Exit(2);  // the task is inside a pull
  // A Ctrl-C reaches the main thread (this one) while it destroys the
  // wrapper; the pull ends a moment later.
  runtime::raise_interrupt();
  std::thread feeder([&feed] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed.end();
  });
  stream.reset();
  feeder.join();
  try {
    runtime::check_interrupt();
  } catch (const runtime::Interrupt&) {
    std::fprintf(stderr, "destroyed; the interrupt is still pending\n");
    std::_Exit(0);
  }
  std::fprintf(stderr, "destroyed; the interrupt was lost\n");
  std::_Exit(1);
}

TEST(BufferedStreamDestructionTest, AnInterruptDuringDestructionIsKeptForTheNextWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(destroy_through_an_interrupt(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("the interrupt is still pending"));
}

// An element whose destruction is counted.
struct Token {
  explicit Token(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive)) { ++*this->alive; }
  ~Token() { --*alive; }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  std::shared_ptr<std::atomic<int>> alive;
};

// Two tokens, then the end once `release` has an entry.
runtime::Generator<std::shared_ptr<Token>> two_tokens_then_end(std::shared_ptr<std::atomic<int>> alive,
                                                                std::shared_ptr<runtime::BlockingQueue<int>> release) {
  co_yield std::make_shared<Token>(alive);
  co_yield std::make_shared<Token>(alive);
  release->get(kLongWait);
}

TEST_F(BufferedStreamTest, ElementsLeftInTheBufferGoBeforeTheDestructorReturns) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<runtime::BlockingQueue<int>>();
  auto stream = std::make_unique<BufferedStream<std::shared_ptr<Token>>>(two_tokens_then_end(alive, release), 0,
                                                                         waits_.timing());
  // The pool thread lingers after the task has ended, as a busy one may,
  // still holding its share of the wrapper's state.
  runtime::Event lingered;
  stream->future().add_done_callback([&lingered](const runtime::Future<void>&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lingered.set();
  });
  while (alive->load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release->put(1);
  stream.reset();
  EXPECT_EQ(alive->load(), 0);  // destroyed here, not later on the pool thread
  EXPECT_TRUE(lingered.wait(kLongWait));
}

}  // namespace
}  // namespace brevanta_protocol
