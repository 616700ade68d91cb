#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/event.h"
#include "support/background_errors.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Executor = ThreadPoolExecutorLimitedDeque;

constexpr auto kLongWait = seconds(30);

int id_of(const ItemArgs& args) { return std::any_cast<int>(args.at(0)); }

// What happened to the items of one test, by id, in the order it happened.
class Journal {
 public:
  void record(std::vector<int> Journal::*list, int id) {
    std::lock_guard lock(mu_);
    (this->*list).push_back(id);
    changed_.notify_all();
  }
  // Waits (up to kLongWait) until `list` holds `n` ids.
  bool wait_for(std::vector<int> Journal::*list, size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLongWait, [&] { return (this->*list).size() >= n; });
  }
  std::vector<int> get(std::vector<int> Journal::*list) {
    std::lock_guard lock(mu_);
    return this->*list;
  }

  void clear() {
    std::lock_guard lock(mu_);
    started.clear(), ran.clear(), dropped.clear(), blocked.clear();
  }

  std::vector<int> started, ran, dropped, blocked;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// Builds executors whose items record into one journal; items wait for
// `gate` before they finish, so a test decides when workers free up.
class LimitedDequeTest : public ::testing::Test {
 protected:
  ~LimitedDequeTest() override { gate_.set(); }

  Executor::Options options(int max_workers, int max_queue_size,
                            QueueFullBehavior behavior = QueueFullBehavior::BLOCK) {
    Executor::Options o;
    o.max_workers = max_workers;
    o.max_queue_size = max_queue_size;
    o.queue_full_behavior = behavior;
    o.block_callback = [this](const ItemFn&, const ItemArgs& args, const ItemKwargs&) {
      journal_.record(&Journal::blocked, id_of(args));
    };
    o.drop_callback = [this](const ItemFn&, const ItemArgs& args, const ItemKwargs& kwargs) {
      shutdown_seen_by_drop_.push_back(executor_ != nullptr && executor_->is_shutdown());
      EXPECT_EQ(std::any_cast<std::string>(kwargs.at("tag")), "t" + std::to_string(id_of(args)));
      journal_.record(&Journal::dropped, id_of(args));
    };
    return o;
  }

  Executor& make(Executor::Options o) {
    executor_ = std::make_unique<Executor>(std::move(o));
    return *executor_;
  }

  // An item that records its start, waits for the gate, and records its end.
  ItemFn gated_job() {
    return [this](const ItemArgs& args, const ItemKwargs&) {
      journal_.record(&Journal::started, id_of(args));
      gate_.wait(kLongWait);
      journal_.record(&Journal::ran, id_of(args));
    };
  }

  void submit(Executor& ex, int id) { ex.submit(gated_job(), {id}, {{"tag", std::string("t") + std::to_string(id)}}); }

  // Submits item 0 and waits until it runs, so the only worker is busy.
  void occupy_worker(Executor& ex) {
    submit(ex, 0);
    ASSERT_TRUE(journal_.wait_for(&Journal::started, 1));
  }

  runtime::Event gate_;
  Journal journal_;
  // Written by drop callbacks; read only after the thread that ran them was joined.
  std::vector<bool> shutdown_seen_by_drop_;
  std::unique_ptr<Executor> executor_;
};

void expect_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const runtime::Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST_F(LimitedDequeTest, ConstructorRefusesBadSizes) {
  struct Case {
    std::string name;
    int max_workers;
    int max_queue_size;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero queue", 1, 0, "max_queue_size must be greater than 0"},
      {"negative queue", 1, -3, "max_queue_size must be greater than 0"},
      {"queue checked first", 0, 0, "max_queue_size must be greater than 0"},
      {"zero workers refused by the pool", 0, 1, "max_workers must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error([&] { Executor ex(options(c.max_workers, c.max_queue_size)); },
                 c.message);
  }
}

TEST_F(LimitedDequeTest, BusyWorkerLeavesItemsPendingAndCountsThem) {
  Executor& ex = make(options(1, 5));
  EXPECT_EQ(ex.max_queue_size(), 5);
  occupy_worker(ex);
  for (int id = 1; id <= 5; ++id) submit(ex, id);
  EXPECT_EQ(ex.get_in_progress_size(), 1);
  EXPECT_EQ(ex.get_pending_queue_size(), 5);

  gate_.set();
  ex.wait_until_idle();
  EXPECT_EQ(ex.get_in_progress_size(), 0);
  EXPECT_EQ(ex.get_pending_queue_size(), 0);
  EXPECT_EQ(journal_.get(&Journal::ran), (std::vector<int>{0, 1, 2, 3, 4, 5}));  // queue order
}

TEST_F(LimitedDequeTest, DropRemovesOldestPendingWithoutWaiting) {
  struct Case {
    std::string name;
    int capacity;
    int submitted;  // after item 0, which occupies the worker
    std::vector<int> dropped;
    std::vector<int> ran;
  };
  const std::vector<Case> cases = {
      {"capacity 1 keeps the newest", 1, 4, {1, 2, 3}, {0, 4}},
      {"capacity 3 drops oldest first", 3, 5, {1, 2}, {0, 3, 4, 5}},
      {"room left drops nothing", 3, 3, {}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    gate_.clear();
    Executor& ex = make(options(1, c.capacity, QueueFullBehavior::DROP));
    occupy_worker(ex);
    for (int id = 1; id <= c.submitted; ++id) submit(ex, id);
    EXPECT_EQ(ex.get_pending_queue_size(), std::min(c.capacity, c.submitted));
    EXPECT_EQ(journal_.get(&Journal::dropped), c.dropped);
    EXPECT_TRUE(journal_.get(&Journal::blocked).empty());
    gate_.set();
    ex.wait_until_idle();
    EXPECT_EQ(journal_.get(&Journal::ran), c.ran);
    EXPECT_EQ(shutdown_seen_by_drop_, std::vector<bool>(c.dropped.size(), false));
    shutdown_seen_by_drop_.clear();
  }
}

TEST_F(LimitedDequeTest, BlockedSubmitterIsWokenByRoomWithoutWaitingOutItsSlice) {
  Executor::Options o = options(1, 1);
  o.condition_wait_timeout = hours(1);  // only a wake-up can release the submitter
  Executor& ex = make(std::move(o));
  occupy_worker(ex);
  submit(ex, 1);

  std::thread submitter([&] { submit(ex, 2); });
  ASSERT_TRUE(journal_.wait_for(&Journal::blocked, 1));
  EXPECT_EQ(journal_.get(&Journal::blocked), std::vector<int>{2});  // told of the new item
  gate_.set();  // item 0 ends; the consumer takes item 1 and makes room
  submitter.join();
  ex.wait_until_idle();
  EXPECT_EQ(journal_.get(&Journal::ran), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(journal_.get(&Journal::dropped).empty());
}

TEST_F(LimitedDequeTest, EndlessWaitSliceWaitsForAChangeInsteadOfSpinning) {
  Executor::Options o = options(1, 1);
  o.condition_wait_timeout = runtime::Duration::max();  // "no slice": only a wake-up ends a wait
  std::atomic<int> passes{0};
  runtime::Event second_pass;
  o.block_callback = [&](const ItemFn&, const ItemArgs&, const ItemKwargs&) {
    if (++passes == 2) second_pass.set();
  };
  Executor& ex = make(std::move(o));
  occupy_worker(ex);
  submit(ex, 1);
  std::thread submitter([&] { submit(ex, 2); });
  // Nothing changes while the worker is held, so the submitter must stay in
  // its first wait. There is no event for "still waiting": a short real-time
  // window shows a wait that ends at once (a deadline that overflowed) by a
  // second pass, and never fails when the wait is correct.
  EXPECT_FALSE(second_pass.wait(milliseconds(300)));
  gate_.set();
  submitter.join();
  ex.wait_until_idle();
  EXPECT_EQ(journal_.get(&Journal::ran), (std::vector<int>{0, 1, 2}));
}

TEST_F(LimitedDequeTest, BlockCallbackRunsOncePerSliceAndMayQueryTheExecutor) {
  Executor::Options o = options(1, 1);
  o.condition_wait_timeout = milliseconds(1);
  std::atomic<int> passes{0};
  runtime::Event three_passes;
  Executor* self = nullptr;
  o.block_callback = [&](const ItemFn&, const ItemArgs&, const ItemKwargs&) {
    // Runs under the executor's lock: the queries must not deadlock.
    const int pending = self->get_pending_queue_size();
    const int running = self->get_in_progress_size();
    const bool shut = self->is_shutdown();
    if (++passes <= 3) {  // the worker is still busy
      EXPECT_EQ(pending, 1);
      EXPECT_EQ(running, 1);
      EXPECT_FALSE(shut);
    }
    if (passes == 3) three_passes.set();
  };
  Executor& ex = make(std::move(o));
  self = &ex;
  occupy_worker(ex);
  submit(ex, 1);
  std::thread submitter([&] { submit(ex, 2); });
  ASSERT_TRUE(three_passes.wait(kLongWait));
  gate_.set();
  submitter.join();
  ex.wait_until_idle();
  EXPECT_EQ(journal_.get(&Journal::ran), (std::vector<int>{0, 1, 2}));
}

TEST_F(LimitedDequeTest, ShutdownReleasesABlockedSubmitterWithAnError) {
  Executor::Options o = options(1, 1);
  o.condition_wait_timeout = hours(1);
  Executor& ex = make(std::move(o));
  occupy_worker(ex);
  submit(ex, 1);
  std::optional<std::string> error;
  std::thread submitter([&] {
    try {
      submit(ex, 2);
    } catch (const runtime::RuntimeError& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(journal_.wait_for(&Journal::blocked, 1));
  ex.shutdown(/*wait=*/false, /*cancel_futures=*/false);
  submitter.join();
  EXPECT_EQ(error, "Cannot submit new work after shutdown");
  gate_.set();
}

TEST_F(LimitedDequeTest, ShutdownMatrix) {
  struct Case {
    std::string name;
    bool wait;
    bool cancel_futures;
    std::vector<int> ran;      // after the worker was released and everything ended
    std::vector<int> dropped;  // in order
    bool consumer_fails;       // the pool was shut down under a draining consumer
  };
  const std::vector<Case> cases = {
      {"wait, no cancel: every pending item runs", true, false, {0, 1, 2, 3}, {}, false},
      {"wait, cancel: pending items dropped oldest first", true, true, {0}, {1, 2, 3}, false},
      {"no wait, cancel: returns at once, pending dropped", false, true, {0}, {1, 2, 3}, false},
      {"no wait, no cancel: the refusing pool ends the drain", false, false, {0}, {1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    shutdown_seen_by_drop_.clear();
    gate_.clear();
    test_support::BackgroundErrorCapture errors;
    Executor& ex = make(options(1, 5));
    occupy_worker(ex);
    for (int id = 1; id <= 3; ++id) submit(ex, id);

    if (c.wait) {
      std::thread stopper([&] { ex.shutdown(c.wait, c.cancel_futures); });
      // Release the worker only once the cancelling step is done.
      if (c.cancel_futures) {
        ASSERT_TRUE(journal_.wait_for(&Journal::dropped, c.dropped.size()));
      }
      gate_.set();
      stopper.join();  // returns only after every handed-over item ended
      EXPECT_EQ(journal_.get(&Journal::ran), c.ran);
    } else {
      ex.shutdown(c.wait, c.cancel_futures);  // the worker is still busy: must not wait
      EXPECT_TRUE(journal_.get(&Journal::ran).empty());
      gate_.set();
      ASSERT_TRUE(journal_.wait_for(&Journal::dropped, c.dropped.size()));
      ASSERT_TRUE(journal_.wait_for(&Journal::ran, c.ran.size()));
    }
    EXPECT_TRUE(ex.is_shutdown());
    if (c.consumer_fails) {
      ASSERT_TRUE(errors.wait_for(1));
      EXPECT_EQ(errors.reports()[0], "deque-consumer|RuntimeError: cannot schedule new futures after shutdown");
    }
    executor_.reset();  // joins everything
    EXPECT_EQ(journal_.get(&Journal::ran), c.ran);
    EXPECT_EQ(journal_.get(&Journal::dropped), c.dropped);
    if (!c.consumer_fails) {
      EXPECT_EQ(shutdown_seen_by_drop_, std::vector<bool>(c.dropped.size(), true));
      EXPECT_TRUE(errors.reports().empty());
    }
  }
}

TEST_F(LimitedDequeTest, SubmitAfterShutdownFailsAndDropsNothing) {
  Executor& ex = make(options(1, 1, QueueFullBehavior::DROP));
  occupy_worker(ex);
  submit(ex, 1);  // queue full
  ex.shutdown(/*wait=*/false);
  expect_error([&] { submit(ex, 2); }, "Cannot submit new work after shutdown");
  EXPECT_TRUE(journal_.get(&Journal::dropped).empty());
  ex.shutdown(/*wait=*/false);  // repeating is harmless
}

TEST_F(LimitedDequeTest, WaitUntilIdle) {
  runtime::Event stop;
  {
    SCOPED_TRACE("idle returns at once, with or without an event");
    Executor& ex = make(options(1, 5));
    ex.wait_until_idle();
    stop.set();
    ex.wait_until_idle(&stop);
  }
  {
    SCOPED_TRACE("busy with the event already set returns at once");
    Executor& ex = make(options(1, 5));
    occupy_worker(ex);
    ex.wait_until_idle(&stop);
    EXPECT_EQ(ex.get_in_progress_size(), 1);
    gate_.set();
    ex.wait_until_idle();
    gate_.clear();
  }
  {
    SCOPED_TRACE("busy: an event set later is noticed within a slice");
    stop.clear();
    journal_.clear();
    Executor::Options o = options(1, 5);
    o.condition_wait_timeout = milliseconds(5);
    Executor& ex = make(std::move(o));
    submit(ex, 1);
    std::thread setter([&] {
      journal_.wait_for(&Journal::started, 1);
      stop.set();
    });
    ex.wait_until_idle(&stop);
    setter.join();
    EXPECT_EQ(ex.get_in_progress_size(), 1);
    gate_.set();
  }
  {
    SCOPED_TRACE("busy: returns once the last item completes");
    Executor::Options o = options(2, 5);
    o.condition_wait_timeout = hours(1);
    Executor& ex = make(std::move(o));
    journal_.clear();
    for (int id = 10; id < 15; ++id) submit(ex, id);
    ex.wait_until_idle();
    EXPECT_EQ(journal_.get(&Journal::ran).size(), 5u);
    EXPECT_EQ(ex.get_pending_queue_size(), 0);
    EXPECT_EQ(ex.get_in_progress_size(), 0);
  }
}

TEST_F(LimitedDequeTest, FailingItemLeavesNoTrace) {
  Executor& ex = make(options(1, 5));
  test_support::BackgroundErrorCapture errors;
  ex.submit([](const ItemArgs&, const ItemKwargs&) { throw runtime::RuntimeError("boom"); });
  gate_.set();
  submit(ex, 1);
  ex.wait_until_idle();
  EXPECT_EQ(journal_.get(&Journal::ran), std::vector<int>{1});
  EXPECT_EQ(ex.get_in_progress_size(), 0);
  EXPECT_TRUE(errors.reports().empty());
}

TEST_F(LimitedDequeTest, FailingDropCallbackReachesTheSubmitter) {
  Executor::Options o = options(1, 1, QueueFullBehavior::DROP);
  o.drop_callback = [this](const ItemFn&, const ItemArgs& args, const ItemKwargs&) {
    journal_.record(&Journal::dropped, id_of(args));
    throw runtime::InvalidArgumentError("callback failed");
  };
  Executor& ex = make(std::move(o));
  occupy_worker(ex);
  submit(ex, 1);
  expect_error([&] { submit(ex, 2); }, "callback failed");
  EXPECT_EQ(journal_.get(&Journal::dropped), std::vector<int>{1});  // stays dropped
  EXPECT_EQ(ex.get_pending_queue_size(), 0);                        // and 2 was not queued
}

TEST_F(LimitedDequeTest, WaitingShutdownFromAnItemIsRefused) {
  Executor& ex = make(options(1, 5));
  std::optional<std::string> error;
  runtime::Event done;
  ex.submit([&](const ItemArgs&, const ItemKwargs&) {
    try {
      ex.shutdown(/*wait=*/true);
    } catch (const runtime::RuntimeError& e) {
      error = e.what();
    }
    done.set();
  });
  ASSERT_TRUE(done.wait(kLongWait));
  EXPECT_EQ(error, "shutdown(wait=True) cannot be called from one of the executor's own threads");
  EXPECT_TRUE(ex.is_shutdown());
}

// The consumer thread runs user code too: the drop callback, when the pool
// refuses the item it hands over (here the pool was shut down, without
// waiting, under a consumer with items pending). There the consumer is one of
// the executor's own threads: a waiting shutdown is refused as from an item,
// and destroying the last handle does not make the consumer join itself.
TEST_F(LimitedDequeTest, TheConsumerThreadIsOneOfTheExecutorsOwn) {
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "the drop callback destroys the last handle" : "the drop callback shuts down, waiting");
    journal_.clear();
    gate_.clear();
    test_support::BackgroundErrorCapture errors;
    std::optional<std::string> error;
    runtime::Event called_back;
    Executor::Options o = options(1, 5);
    o.drop_callback = [&](const ItemFn&, const ItemArgs& args, const ItemKwargs&) {
      if (called_back.is_set()) return;  // the later items, dropped by the same failure
      journal_.record(&Journal::dropped, id_of(args));
      if (destroy) {
        executor_.reset();
      } else {
        try {
          executor_->shutdown(/*wait=*/true);
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      called_back.set();
    };
    Executor& ex = make(std::move(o));
    occupy_worker(ex);
    submit(ex, 1);
    ex.shutdown(/*wait=*/false);  // the pool will refuse item 1
    gate_.set();
    ASSERT_TRUE(called_back.wait(kLongWait)) << "the consumer thread is stuck in the drop callback";
    EXPECT_EQ(journal_.get(&Journal::dropped), std::vector<int>{1});
    if (!destroy) {
      EXPECT_EQ(error, "shutdown(wait=True) cannot be called from one of the executor's own threads");
    }
    // Only the pool's refusal is reported, no failure of the callback's call.
    ASSERT_TRUE(errors.wait_for(1));
    executor_.reset();
    EXPECT_EQ(errors.reports(),
              std::vector<std::string>{"deque-consumer|RuntimeError: cannot schedule new futures after shutdown"});
  }
}

// The consumer's thread has ended and been joined; the system then gives its
// id to the next thread it starts (its descriptor and stack are reused), and
// that thread, a stop's for example, is none of the executor's own: its
// waiting shutdown goes through. The reuse is forced: a probe thread's id is
// the one the consumer takes over, as nothing is submitted (the pool starts
// no worker) and no other thread starts in between.
TEST_F(LimitedDequeTest, AThreadGivenTheEndedConsumersIdMayShutTheExecutorDown) {
  std::thread::id probe_id;
  std::thread([&] { probe_id = std::this_thread::get_id(); }).join();
  Executor& ex = make(options(1, 5));
  ex.shutdown(/*wait=*/true);  // the consumer ends and is joined

  std::thread::id late_id;
  std::optional<std::string> error;
  std::thread([&] {
    late_id = std::this_thread::get_id();
    try {
      ex.shutdown(/*wait=*/true);
    } catch (const runtime::RuntimeError& e) {
      error = e.what();
    }
  }).join();
  ASSERT_EQ(late_id, probe_id) << "the thread library did not give the ended thread's id to the next thread";
  EXPECT_EQ(error, std::nullopt);
}

TEST_F(LimitedDequeTest, ExecutorMayBeDestroyedByItsOwnItem) {
  runtime::Event done;
  make(options(1, 5));
  executor_->submit([&](const ItemArgs&, const ItemKwargs&) {
    executor_.reset();  // the last handle goes away on a pool worker
    done.set();
  });
  ASSERT_TRUE(done.wait(kLongWait));
  // Nothing to assert beyond a clean exit: the sanitizer builds check that no
  // thread touched freed state.
}

TEST_F(LimitedDequeTest, DestructionWithoutShutdownLogsHowManyItemsItDiscarded) {
  brevanta::logging::testing::LogCapture capture;
  runtime::Event go;
  runtime::Event done;
  make(options(1, 5));
  // The only worker destroys the last handle while two items are pending.
  executor_->submit([&](const ItemArgs&, const ItemKwargs&) {
    journal_.record(&Journal::started, 0);
    go.wait(kLongWait);
    executor_.reset();
    done.set();
  });
  ASSERT_TRUE(journal_.wait_for(&Journal::started, 1));
  submit(*executor_, 1);
  submit(*executor_, 2);
  go.set();
  ASSERT_TRUE(done.wait(kLongWait));
  EXPECT_TRUE(journal_.get(&Journal::dropped).empty()) << "the drop callback's owner may be gone";
  EXPECT_EQ(capture.count("ThreadPoolExecutorLimitedDeque destroyed without shutdown(): 2 pending item(s) discarded"),
            1u);
}

TEST_F(LimitedDequeTest, ExecutorMayBeDestroyedByItsOwnDropCallback) {
  // The submitting thread is still inside `submit` when its drop callback
  // destroys the last handle; it must not touch the executor's freed state.
  Executor::Options o = options(1, 1, QueueFullBehavior::DROP);
  o.drop_callback = [this](const ItemFn&, const ItemArgs& args, const ItemKwargs&) {
    journal_.record(&Journal::dropped, id_of(args));
    gate_.set();
    executor_.reset();
  };
  Executor& ex = make(std::move(o));
  occupy_worker(ex);
  submit(ex, 1);
  expect_error([&] { submit(ex, 2); }, "Cannot submit new work after shutdown");
  EXPECT_EQ(journal_.get(&Journal::dropped), std::vector<int>{1});
}

// Many submitters, several workers, a shutdown racing the submitters: every
// item is run, dropped or refused exactly once, and the counts end at zero.
TEST(LimitedDequeStressTest, EveryItemRunOrDroppedExactlyOnce) {
  struct Case {
    std::string name;
    QueueFullBehavior behavior;
    bool cancel_futures;
  };
  const std::vector<Case> cases = {
      {"drop, cancelling shutdown", QueueFullBehavior::DROP, true},
      {"drop, draining shutdown", QueueFullBehavior::DROP, false},
      {"block, cancelling shutdown", QueueFullBehavior::BLOCK, true},
      {"block, draining shutdown", QueueFullBehavior::BLOCK, false},
  };
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 1500;
  constexpr int kItems = kSubmitters * kPerSubmitter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> ran(kItems), dropped(kItems), refused(kItems);
    std::atomic<int> total_runs{0};
    std::atomic<int> submitters_done{0};
    Executor::Options o;
    o.max_workers = 3;
    o.max_queue_size = 8;
    o.queue_full_behavior = c.behavior;
    o.condition_wait_timeout = milliseconds(50);
    o.drop_callback = [&](const ItemFn&, const ItemArgs& args, const ItemKwargs&) { ++dropped[id_of(args)]; };
    auto ex = std::make_unique<Executor>(std::move(o));
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading) {
        const int pending = ex->get_pending_queue_size();
        const int running = ex->get_in_progress_size();
        EXPECT_LE(pending, 8);
        EXPECT_LE(running, 3);
      }
    });
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          const int id = s * kPerSubmitter + i;
          try {
            ex->submit(
                [&](const ItemArgs& args, const ItemKwargs&) {
                  ++ran[id_of(args)];
                  ++total_runs;
                },
                {id});
          } catch (const runtime::RuntimeError&) {
            ++refused[id];
          }
        }
        ++submitters_done;
      });
    }
    // Shut down while the submitters are still at work.
    // (Under DROP the submitters may all finish before 100 items ran.)
    while (total_runs < 100 && submitters_done < kSubmitters) std::this_thread::yield();
    ex->shutdown(/*wait=*/true, c.cancel_futures);
    for (auto& t : submitters) t.join();
    reading = false;
    reader.join();
    EXPECT_EQ(ex->get_pending_queue_size(), 0);
    EXPECT_EQ(ex->get_in_progress_size(), 0);
    ex.reset();
    for (int id = 0; id < kItems; ++id) {
      ASSERT_EQ(ran[id] + dropped[id] + refused[id], 1) << "item " << id;
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
