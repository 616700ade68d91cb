// How a work stream's end is noticed and waited for: a platform that ends
// or cancels a call partway through an item, a cancellation through the
// control connection, a platform that ends a call it never read, and the
// calls the runner has answered but the platform has not ended (their bound
// by count, and the time a graceful stop gives them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brevanta_protocol/ending_calls.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "support/process_census.h"
#include "support/work_loop_fixture.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::testing::StreamHandle;
using test_support::item_response;
using test_support::LoopRunner;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// An id no earlier test of the process used: aborted ids are remembered.
std::string unique_id(const std::string& what) {
  static std::atomic<int> n{0};
  return what + "-" + std::to_string(++n);
}

// The ids the abort callback got (registered while alive).
class AbortLog {
 public:
  AbortLog() {
    register_item_abort_callback([this](const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.insert(id);
      cv_.notify_all();
    });
  }
  ~AbortLog() {
    register_item_abort_callback({});
    shutdown_abort_executor();
  }
  bool wait_for(const std::string& id, runtime::Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ids_.contains(id); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ids_;  // guarded by mu_
};

class WorkStreamEndTest : public test_support::WorkLoopTest {
 public:
  // The platform's handle of the stream whose script got `stream`; the
  // scripts of one test hand theirs over, as the order in which a test's
  // streams are classified may mix with an earlier runner's last ones.
  std::shared_ptr<StreamHandle> handle_of(const StreamHandle* stream) {
    for (const auto& s : platform.streams()) {
      if (s.get() == stream) return s;
    }
    return nullptr;
  }
};

// The platform ends (or cancels) the call after a few outputs of a streaming
// item: the end is noticed at the next check, the item counts as aborted
// (the model's abort callback hears of it), and nothing more is sent.
void expect_an_end_partway_aborts_the_item(WorkStreamEndTest& test, bool cancel) {
  AbortLog aborts;
  const std::string id = unique_id("ended-partway");
  auto requests = std::make_shared<std::promise<size_t>>();
  test.platform.enqueue_work_script([id, cancel, requests](StreamHandle& s) {
    s.write(item_response(id, api::UNARY_STREAMING));
    s.wait_for_requests(4, kWait);  // the opening request and three outputs
    if (cancel) {
      s.context().TryCancel();
      s.wait_cancelled(kWait);
    } else {
      s.finish();
      s.wait_done(kWait);
    }
    requests->set_value(s.requests().size());
  });
  test.start_with(test.options(1), [](LoopRunner& r) {
    r.generate_count = 30;
    // The model works on until the runner's call has seen its end, well
    // before its next check.
    r.before_output = [&r](int k) {
      if (k != 3) return;
      if (auto call = r.live_call()) (void)call->wait_done(kWait);
    };
  });
  EXPECT_TRUE(aborts.wait_for(id, kWait)) << "the item was not marked aborted";
  EXPECT_EQ(test.stop(), nullptr);
  // The platform's end is no undecodable response.
  EXPECT_EQ(test.capture.count("could not be decoded"), 0u);
  auto sent = requests->get_future();
  ASSERT_EQ(sent.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(sent.get(), 4u);
}

TEST_F(WorkStreamEndTest, APlatformThatEndsTheCallPartwayAbortsTheItem) {
  expect_an_end_partway_aborts_the_item(*this, /*cancel=*/false);
}

TEST_F(WorkStreamEndTest, APlatformThatCancelsTheCallPartwayAbortsTheItem) {
  expect_an_end_partway_aborts_the_item(*this, /*cancel=*/true);
}

// A cancellation through the control connection while the item's outputs
// flow freely: the call is cancelled at the next check (every tenth output)
// and the rest of the outputs are not sent.
TEST_F(WorkStreamEndTest, AStreamingItemCancelledThroughTheControlConnectionEndsAtTheNextCheck) {
  AbortLog aborts;
  const std::string id = unique_id("control-cancelled");
  std::promise<void> send_cancel;
  std::shared_future<void> cancel_now = send_cancel.get_future().share();
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  platform.enqueue_control_script([id, cancel_now](StreamHandle& s) {
    (void)cancel_now.wait_for(kWait);
    api::MultiRunnerItemResponse notice;
    notice.mutable_status()->set_code(api::SUCCESS);
    auto* item = notice.add_runner_items();
    item->set_id(id);
    item->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
    s.write(notice);
    s.wait_for_client_done(kWait);
  });
  platform.enqueue_work_script([id](StreamHandle& s) {
    s.write(item_response(id, api::UNARY_STREAMING));
    s.wait_for_client_done(kWait);
    s.finish();
  });
  start_with(
      options(1),
      [&](LoopRunner& r) {
        r.generate_count = 40;
        r.before_output = [resumed](int k) {
          if (k == 5) (void)resumed.wait_for(kWait);
        };
      },
      /*full_start=*/true);
  auto s = stream(0);
  ASSERT_TRUE(s->wait_for_requests(6, kWait));  // five outputs went out
  send_cancel.set_value();
  ASSERT_TRUE(aborts.wait_for(id, kWait));
  resume.set_value();
  EXPECT_TRUE(s->wait_cancelled(kWait)) << "the item ran on to its end";
  EXPECT_FALSE(s->client_half_closed());
  EXPECT_LE(s->requests().size(), 11u);  // at most the tenth output
  EXPECT_EQ(stop(), nullptr);
}

// A platform that stops reading (the runner's queue of outputs fills to its
// bound, and a response the runner has not taken leaves no read pending),
// then ends the call: the runner sees the end and goes on to its next call.
TEST_F(WorkStreamEndTest, ACallEndedByAPlatformThatNeverReadIsSeenWithTheQueueFull) {
  const std::string id = unique_id("never-read");
  platform.enqueue_work_script([this, id](StreamHandle& s) {
    s.pause_reading();
    s.write(item_response(id, api::UNARY_STREAMING));
    s.write(test_support::status_response(api::SUCCESS));  // left unread by the runner
    capture.wait_for("Waiting for the platform to take the queued outputs", kWait);
    s.finish();
  });
  auto o = options(1);
  o.max_unsent_request_bytes = 256 * 1024;
  start_with(std::move(o), [](LoopRunner& r) {
    r.generate_count = 500;
    r.output_bytes = 100 * 1024;
  });
  auto s = stream(0);
  ASSERT_TRUE(capture.wait_for("Waiting for the platform to take the queued outputs", kWait));
  ASSERT_TRUE(s->wait_done(kWait));
  // The worker's next call opens: the end was seen.
  auto streams = platform.wait_for_work_streams(stream_base + 2, kWait);
  EXPECT_TRUE(streams) << "the worker waited on a call that had ended";
  EXPECT_EQ(stop(), nullptr);
}

// A platform that never ends the calls the runner has answered: the runner
// keeps about `max_ending_calls` of them (workers that test for room at the
// same moment may each add one more) beside each worker's own call, takes
// new work as the grace ends older ones, and loses no answer; once the work
// is done and the grace has passed, only the workers' calls are open.
TEST_F(WorkStreamEndTest, CallsThePlatformNeverEndsAreBoundedByCount) {
  constexpr int kItems = 20;
  constexpr int kWorkers = 2;
  constexpr std::size_t kBound = 4;
  const std::string prefix = unique_id("never-ended") + "-";
  // Shared with the scripts, which may outlive the test's body.
  struct Calls {
    std::mutex mu;
    int open = 0;       // guarded by mu
    int max_open = 0;   // guarded by mu
    int next_item = 0;  // guarded by mu
  };
  auto calls = std::make_shared<Calls>();
  platform.set_default_work_script([calls, prefix](StreamHandle& s) {
    int n = 0;
    {
      std::lock_guard lock(calls->mu);
      n = calls->next_item++;
      calls->max_open = std::max(calls->max_open, ++calls->open);
    }
    if (n < kItems) {
      s.write(item_response(prefix + std::to_string(n), api::UNARY_UNARY));
      while (s.read(kWait)) {
      }
    }
    s.wait_cancelled(kWait);  // never ended by the platform
    std::lock_guard lock(calls->mu);
    --calls->open;
  });
  auto o = options(kWorkers);
  o.max_ending_calls = kBound;
  o.timing.call_end_grace = 1s;
  const auto began = std::chrono::steady_clock::now();
  start_with(std::move(o));
  ASSERT_TRUE(platform.wait_for_work_streams(stream_base + kItems + kWorkers, 120s));
  auto open_calls = [&] {
    std::lock_guard lock(calls->mu);
    return calls->open;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // (A worker's own call may be between its end and the next one's open for
  // a moment, so the count is awaited, not sampled once.)
  while (open_calls() != kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_calls(), kWorkers);
  {
    std::lock_guard lock(calls->mu);
    // The bound, one more per other worker, the workers' own calls, and one
    // that the platform still counts as its runner has seen it end (without
    // the bound: every item's call).
    EXPECT_LE(calls->max_open, static_cast<int>(kBound) + 2 * kWorkers);
  }
  EXPECT_TRUE(capture.contains("answered calls wait for the platform to end them"));
  EXPECT_EQ(stop(), nullptr);
  // Every one of those calls was cancelled at the end of its grace, which
  // comes to a line per interval with its count (the last count once the
  // driver has no call left), not a line per call.
  int grace_lines = 0;
  std::size_t grace_cancels = 0;
  EXPECT_TRUE(capture.wait_until(
      [&](const std::vector<brevanta::logging::testing::CapturedLine>& lines) {
        grace_lines = 0;
        grace_cancels = 0;
        for (const auto& line : lines) {
          if (line.message.rfind("The platform did not end the call within 1.0 s of its half-close", 0) != 0) continue;
          ++grace_lines;
          const auto count = line.message.find(" [");
          grace_cancels += count == std::string::npos ? 1 : std::stoul(line.message.substr(count + 2));
        }
        return grace_cancels >= static_cast<std::size_t>(kItems);
      },
      kWait));
  EXPECT_EQ(grace_cancels, static_cast<std::size_t>(kItems));
  // The first at once, one per 10 s interval, and the one at the end.
  EXPECT_LE(grace_lines, 2 + (std::chrono::steady_clock::now() - began) / 10s);
  int answered = 0;
  for (const auto& s : platform.work_streams()) {
    const auto requests = s->requests();
    if (requests.size() == 2 && requests[1].runner_item_id().rfind(prefix, 0) == 0) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, kItems);
}

// How the call the runner has answered ends while a graceful stop waits for
// it.
enum class AnsweredCallEnd {
  kPlatformEnds,  // the platform ends it
  kNever,         // nothing does, until the stop's grace is up
  kForcedStop,    // a forced stop (as on Ctrl-C) cancels it
};

struct StopGraceCase {
  const char* name;
  int workers;  // a lone worker runs on the loop's thread; several, on a pool
  AnsweredCallEnd end;
};

// A graceful stop waits, a bounded time, for the platform to end the calls
// the runner has answered, whatever the number of workers (the default is
// 4): one the platform ends meanwhile keeps its answer, and the stop ends
// soon after, not when its grace is up; one it never ends is cancelled when
// that time is up; a forced stop meanwhile cancels it at once.
//
// Where the call ends within the stop's grace, the grace is far longer than
// the time the loop may take to end after that (a generous bound for a loaded
// machine under sanitizers): a stop that is not woken by the end fails
// clearly.
constexpr auto kLongGrace = 60s;
constexpr auto kSoon = 10s;

void expect_a_stop_gives_answered_calls_time_to_end(WorkStreamEndTest& test, const StopGraceCase& c) {
  const bool platform_ends = c.end == AnsweredCallEnd::kPlatformEnds;
  std::promise<void> ending;
  std::shared_future<void> end_now = ending.get_future().share();
  auto script_stream = std::make_shared<std::promise<const StreamHandle*>>();
  test.platform.enqueue_work_script([platform_ends, end_now, script_stream](StreamHandle& s) {
    script_stream->set_value(&s);
    s.write(item_response(unique_id("answered-at-stop"), api::UNARY_UNARY));
    s.wait_for_client_done(kWait);
    (void)end_now.wait_for(kLongGrace + kWait);
    if (platform_ends) {
      s.finish();
    } else {
      s.wait_cancelled(kWait);
    }
  });
  auto o = test.options(c.workers);
  o.timing.call_end_grace = 600s;
  o.timing.stop_call_end_grace = c.end == AnsweredCallEnd::kNever ? 1s : kLongGrace;
  test.start_with(std::move(o));
  auto handed = script_stream->get_future();
  ASSERT_EQ(handed.wait_for(kWait), std::future_status::ready);
  auto answered = test.handle_of(handed.get());
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->wait_for_client_done(kWait));
  // The worker has let the answered call go.
  ASSERT_TRUE(test_support::eventually([&] { return test.runner->_ending_calls->size() == 1; }, kWait));

  test.runner->stop();
  EXPECT_TRUE(test.capture.wait_for("for the platform to end 1 answered calls", kWait))
      << "the stop did not wait for the answered call";
  if (c.end == AnsweredCallEnd::kForcedStop) test.runner->force_stop();
  ending.set_value();
  const bool soon = test.loop.wait_for(c.end == AnsweredCallEnd::kNever ? kWait : kSoon) == std::future_status::ready;
  EXPECT_TRUE(soon) << "the loop did not end soon after the answered call did";
  if (!soon) {
    // A stop that missed the call's end would sit out the rest of its long
    // grace, and the rows together the test's time limit: woken here (the
    // row has failed already), it sees the call over and ends at once.
    test.runner->_ending_calls->wake_waiters();
    if (test.loop.wait_for(kLongGrace + kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the work loop did not end after stop";
      std::abort();  // a running loop cannot be left behind
    }
  }
  // Only once the call had ended (unless the grace was up).
  if (c.end != AnsweredCallEnd::kNever) {
    EXPECT_EQ(test.runner->_ending_calls->size(), 0u);
  }
  EXPECT_EQ(test.loop.get(), nullptr);
  ASSERT_TRUE(answered->wait_done(kWait));
  EXPECT_EQ(answered->cancelled(), !platform_ends);
  EXPECT_EQ(test.capture.contains("of the stop; cancelling them"), c.end == AnsweredCallEnd::kNever);
}

void PrintTo(const StopGraceCase& c, std::ostream* os) { *os << c.name; }

class StopGraceTest : public WorkStreamEndTest, public ::testing::WithParamInterface<StopGraceCase> {};

TEST_P(StopGraceTest, AGracefulStopGivesAnsweredCallsTimeToEnd) {
  expect_a_stop_gives_answered_calls_time_to_end(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    WorkStreamEndTest, StopGraceTest,
    ::testing::Values(StopGraceCase{"OneWorkerPlatformEnds", 1, AnsweredCallEnd::kPlatformEnds},
                      StopGraceCase{"FourWorkersPlatformEnds", 4, AnsweredCallEnd::kPlatformEnds},
                      StopGraceCase{"OneWorkerNeverEnded", 1, AnsweredCallEnd::kNever},
                      StopGraceCase{"FourWorkersNeverEnded", 4, AnsweredCallEnd::kNever},
                      StopGraceCase{"OneWorkerForcedStop", 1, AnsweredCallEnd::kForcedStop},
                      StopGraceCase{"FourWorkersForcedStop", 4, AnsweredCallEnd::kForcedStop}),
    [](const ::testing::TestParamInfo<StopGraceCase>& info) { return std::string(info.param.name); });

// The drain after an item's abort has its own grace, apart from the one the
// calls the runner let go get: a drain the platform never ends is cancelled
// when its grace is up, however long the other; and one the platform ends
// late, within the drain's grace, is not cancelled, however short the other.
TEST_F(WorkStreamEndTest, TheDrainAfterAnAbortHasItsOwnGrace) {
  struct Case {
    const char* name;
    runtime::Duration abort_drain_grace;
    runtime::Duration call_end_grace;
    bool platform_ends;  // a second after the drain began
  };
  for (const Case& c : {Case{"never ended", 200ms, 600s, false}, Case{"ended late", 600s, 200ms, true}}) {
    SCOPED_TRACE(c.name);
    capture.clear();
    std::promise<void> ending;
    std::shared_future<void> end_now = ending.get_future().share();
    auto result = std::make_shared<std::promise<bool>>();  // whether the call was cancelled
    api::MultiRunnerItemResponse cancelled_item = item_response(unique_id("drained"), api::UNARY_UNARY);
    cancelled_item.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
        api::RUNNER_ITEM_CANCELLED);
    platform.enqueue_work_script([c, cancelled_item, end_now, result](StreamHandle& s) {
      s.write(cancelled_item);
      if (c.platform_ends) {
        (void)end_now.wait_for(kWait);
        s.finish();
        s.wait_done(kWait);
        result->set_value(s.cancelled());
      } else {
        // Well within the other grace, generously past the drain's own.
        result->set_value(s.wait_cancelled(10s));
      }
    });
    auto o = options(1);
    o.timing.abort_drain_grace = c.abort_drain_grace;
    o.timing.call_end_grace = c.call_end_grace;
    start_with(std::move(o));
    EXPECT_TRUE(capture.wait_for("Draining remaining request items after cancellation", kWait));
    std::this_thread::sleep_for(1s);
    ending.set_value();
    auto cancelled = result->get_future();
    ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), !c.platform_ends);
    EXPECT_EQ(capture.contains("of the drain; cancelling it"), !c.platform_ends);
    EXPECT_EQ(stop(), nullptr);
  }
}

}  // namespace
}  // namespace brevanta_protocol
