// The work loop end to end against the fake platform over loopback: the
// request sequences of predict, generate and stream items, the platform's
// status codes, call endings, read time-outs and the worker's error policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/stream_call.h"
#include "runtime/interrupt.h"
#include "runtime/signals.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_runner.h"
#include "support/work_loop_fixture.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using test_support::FakeClock;
using test_support::FakeSleeper;
using test_support::FakeStubFactory;
using test_support::item_response;
using test_support::LoopRunner;
using test_support::output_for;
using test_support::status_response;
using test_support::WorkLoopTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// Answers one item and waits until the runner closes its request side.
brevanta::testing::Script serve(api::MultiRunnerItemResponse response) {
  return [response](StreamHandle& s) {
    s.send_initial_metadata({{"req_id", "platform-req-1"}, {"tracing-span-info", "span-1"}});
    s.write(response);
    s.wait_for_client_done(kWait);
    s.finish();
  };
}

TEST_F(WorkLoopTest, PredictItemIsAnsweredWithTheExactRequestSequence) {
  platform.enqueue_work_script(serve(item_response("item-1", api::UNARY_UNARY)));
  start();
  auto first = stream(0);
  ASSERT_TRUE(first->wait_for_client_done(kWait));
  auto second = stream(1);  // the next cycle
  EXPECT_EQ(stop(), nullptr);

  EXPECT_TRUE(first->client_half_closed());
  const auto requests = first->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& opening = requests[0];
  EXPECT_EQ(opening.user_app_id().user_id(), "user-1");
  EXPECT_EQ(opening.runner_id(), "runner-1");
  EXPECT_EQ(opening.nodepool_id(), "pool-1");
  EXPECT_EQ(opening.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(opening.runner_replica_id(), runner->runner_replica_id);
  EXPECT_FALSE(opening.runner_replica_id().empty());
  EXPECT_EQ(opening.runner_item_id(), "");
  EXPECT_EQ(opening.status().code(), api::RUNNER_STREAM_START);
  EXPECT_EQ(opening.status().description(), "Success");
  EXPECT_EQ(opening.status().internal_details(), "");

  const auto& output = requests[1];
  EXPECT_EQ(output.runner_item_id(), "item-1");
  EXPECT_EQ(output.runner_id(), "runner-1");
  EXPECT_EQ(output.user_app_id().user_id(), "user-1");
  EXPECT_EQ(output.runner_replica_id(), "");
  EXPECT_EQ(output.status().code(), api::SUCCESS);
  EXPECT_EQ(output.status().description(), "Success");
  ASSERT_EQ(output.runner_item_outputs_size(), 1);
  EXPECT_EQ(output.runner_item_outputs(0).multi_output_response().status().description(), "item-1");

  // Call metadata: the primary worker's request id, then the credential.
  const auto id = first->metadata_value("x-request-id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("runner-[0-9a-f]{32}-p"))) << *id;
  EXPECT_NE(second->metadata_value("x-request-id"), id);
  EXPECT_TRUE(first->metadata_value("authorization"));
  ASSERT_TRUE(first->deadline());
  EXPECT_GT(*first->deadline(), std::chrono::system_clock::now() + 1800s);

  // The model saw its item id; the derived registration was the one used.
  ASSERT_FALSE(runner->item_ids_seen.empty());
  EXPECT_EQ(runner->item_ids_seen[0], "item-1");
  EXPECT_GE(runner->registrations.load(), 2);
  EXPECT_TRUE(capture.contains("Got RPC initial metadata: req_id=platform-req-1, span=span-1"));
}

TEST_F(WorkLoopTest, GenerateAndStreamItemsSendEveryOutputThenEndTheRequestStream) {
  platform.enqueue_work_script(serve(item_response("gen-1", api::UNARY_STREAMING)));
  platform.enqueue_work_script([](StreamHandle& s) {
    s.write(item_response("s-1", api::STREAMING_STREAMING));
    s.wait_for_requests(2, kWait);
    s.write(item_response("s-2", api::STREAMING_STREAMING));
    s.wait_for_requests(3, kWait);
    s.write(status_response(api::RUNNER_STREAM_END));
    s.wait_for_client_done(kWait);
    s.finish();
  });
  start();
  auto generate = stream(0);
  auto streaming = stream(1);
  ASSERT_TRUE(streaming->wait_for_client_done(kWait));
  stream(2);
  EXPECT_EQ(stop(), nullptr);

  auto descriptions = [](const std::vector<api::PostRunnerItemOutputsRequest>& requests) {
    std::vector<std::string> out;
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].status().code(), api::SUCCESS);
      out.push_back(requests[i].runner_item_id() + ":" +
                    requests[i].runner_item_outputs(0).multi_output_response().status().description());
    }
    return out;
  };
  EXPECT_TRUE(generate->client_half_closed());
  EXPECT_THAT(descriptions(generate->requests()),
              ::testing::ElementsAre("gen-1:gen-1-0", "gen-1:gen-1-1", "gen-1:gen-1-2"));
  EXPECT_TRUE(streaming->client_half_closed());
  // Every output of a streamed request carries the first item's id.
  EXPECT_THAT(descriptions(streaming->requests()), ::testing::ElementsAre("s-1:s-1", "s-1:s-2"));
}

// How the receive path treats the platform's status codes on the first
// response, and how the worker treats call endings.
TEST_F(WorkLoopTest, PlatformStatusesAndCallEndingsEndTheCycleAsTheyShould) {
  struct Case {
    const char* name;
    brevanta::testing::Script script;
    bool client_cancels;
    std::optional<runtime::Duration> pause;  // the one pause expected before the next cycle
    bool refreshes_stub;
  };
  const std::vector<Case> cases = {
      {"retry", [](StreamHandle& s) { s.write(status_response(api::RUNNER_NEEDS_RETRY)); s.wait_cancelled(kWait); },
       true, std::nullopt, false},
      {"connection does not exist",
       [](StreamHandle& s) { s.write(status_response(api::CONN_DOES_NOT_EXIST)); s.wait_cancelled(kWait); }, true,
       300s, false},
      {"failure status", [](StreamHandle& s) { s.write(status_response(api::FAILURE)); s.wait_cancelled(kWait); },
       true, 1s, false},
      {"no work", [](StreamHandle& s) { s.write(status_response(api::SUCCESS)); s.wait_cancelled(kWait); }, true,
       std::nullopt, false},
      {"unavailable", [](StreamHandle& s) { s.finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")); }, false,
       1s, true},
      {"read time-out",
       [this](StreamHandle& s) {
         clock.advance(std::chrono::seconds(REQUEST_STREAM_TOTAL_TIMEOUT + 1));
         s.wait_cancelled(kWait);
       },
       true, 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.enqueue_work_script(c.script);
    start();
    auto first = stream(0);
    stream(1);
    const bool refreshed = runner->stub.load() != initial_stub;
    const auto paused = pauses();
    EXPECT_EQ(stop(), nullptr);
    ASSERT_TRUE(first->wait_done(kWait));
    EXPECT_EQ(first->cancelled(), c.client_cancels);
    EXPECT_EQ(first->requests().size(), 1u);  // nothing but the opening request
    if (c.pause) {
      EXPECT_THAT(paused, ::testing::ElementsAre(*c.pause));
    } else {
      EXPECT_THAT(paused, ::testing::IsEmpty());
    }
    EXPECT_EQ(refreshed, c.refreshes_stub);
  }
}

TEST_F(WorkLoopTest, AReadTimeOutIsLoggedTwiceAndCancelsTheCall) {
  platform.enqueue_work_script([this](StreamHandle& s) {
    clock.advance(std::chrono::seconds(REQUEST_STREAM_TOTAL_TIMEOUT + 1));
    s.wait_cancelled(kWait);
  });
  start();
  ASSERT_TRUE(stream(0)->wait_cancelled(kWait));
  stream(1);
  EXPECT_EQ(stop(), nullptr);
  EXPECT_TRUE(capture.contains("Timed out getting message after 1846.0s. Stream active: True."));
  EXPECT_TRUE(capture.contains("Receive stream timed out waiting for next message. Forcing retry."));
  EXPECT_TRUE(capture.contains("Exception in receive_iterator"));
}

TEST_F(WorkLoopTest, AnExpiredCallDeadlineIsTakenAsAReadTimeOut) {
  auto o = options();
  o.timing.request_stream_total_timeout = 300ms;  // the calls' deadline; the budget never runs out on the fake clock
  platform.enqueue_work_script([](StreamHandle& s) { s.wait_cancelled(kWait); });
  start_with(std::move(o));
  ASSERT_TRUE(stream(0)->wait_cancelled(kWait));
  stream(1);
  const bool refreshed = runner->stub.load() != initial_stub;
  const auto paused = pauses();
  EXPECT_EQ(stop(), nullptr);
  EXPECT_TRUE(refreshed);
  ASSERT_FALSE(paused.empty());  // later calls may have expired as well
  EXPECT_THAT(paused, ::testing::Each(1s));
  EXPECT_TRUE(capture.contains("Receive stream timed out waiting for next message. Forcing retry."));
  EXPECT_FALSE(capture.contains("Encountered a recoverable gRPC error: DEADLINE_EXCEEDED"));
}

TEST_F(WorkLoopTest, AnInternalEndingIsNotRecoverableAndEndsTheWorker) {
  platform.enqueue_work_script([](StreamHandle& s) { s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "bug")); });
  start();
  ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready);
  const std::exception_ptr error = loop.get();
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const GrpcCallError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::INTERNAL);
  }
  EXPECT_EQ(platform.work_streams().at(0)->requests().size(), 1u);
  EXPECT_TRUE(capture.contains("Encountered a non-recoverable gRPC error"));
  runner->stop();
}

TEST_F(WorkLoopTest, FailedItemsAreAnsweredWithAFailureOutputAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    api::MultiRunnerItemResponse response;
    std::function<api::RunnerItemOutput(const api::RunnerItem&)> predict;
    std::string item_id;
    std::string description;
    std::string details_prefix;
  };
  api::MultiRunnerItemResponse two_items = item_response("a", api::UNARY_UNARY);
  *two_items.add_runner_items() = two_items.runner_items(0);
  const std::vector<Case> cases = {
      {"model refuses the input", item_response("bad-1", api::UNARY_UNARY),
       [](const api::RunnerItem&) -> api::RunnerItemOutput { throw runtime::InvalidArgumentError("bad input"); },
       "bad-1", "Failed to process with runner", "bad input"},
      {"model fails", item_response("fail-1", api::UNARY_UNARY),
       [](const api::RunnerItem&) -> api::RunnerItemOutput { throw std::runtime_error("model crashed"); }, "fail-1",
       "Failed to process with runner", "model crashed"},
      {"unknown method", item_response("odd-1", api::STREAMING_UNARY), nullptr, "odd-1",
       "Failed to process with runner", "Unsupported runner_method_type STREAMING_UNARY"},
      {"two items", two_items, nullptr, "", "Failed to process with runner",
       "More than one item is not supported currently. Please contact "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.enqueue_work_script(serve(c.response));
    start_with(options(), [&](LoopRunner& r) { r.predict = c.predict; });
    auto first = stream(0);
    ASSERT_TRUE(first->wait_for_client_done(kWait));
    stream(1);  // the worker went on
    EXPECT_EQ(stop(), nullptr);
    const auto requests = first->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& failure = requests[1];
    EXPECT_EQ(failure.runner_item_id(), c.item_id);
    EXPECT_EQ(failure.runner_replica_id(), "");
    EXPECT_EQ(failure.status().code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(failure.status().description(), c.description);
    EXPECT_THAT(failure.status().details(), StartsWith(c.details_prefix));
    EXPECT_EQ(failure.status().internal_details(), failure.status().details());
    ASSERT_GE(failure.status().stack_trace_size(), 2);
    EXPECT_EQ(failure.status().stack_trace(failure.status().stack_trace_size() - 1), "");
    EXPECT_EQ(failure.runner_item_outputs(0).multi_output_response().status().code(),
              api::RUNNER_PROCESSING_FAILED);
  }
}

TEST_F(WorkLoopTest, ARequestThatEndsBeforeAnyItemEndsTheCycleQuietly) {
  platform.enqueue_work_script([](StreamHandle& s) {
    s.write(status_response(api::RUNNER_STREAM_END));
    s.wait_for_client_done(kWait);
    s.finish();
  });
  start();
  auto first = stream(0);
  ASSERT_TRUE(first->wait_for_client_done(kWait));
  stream(1);
  EXPECT_EQ(stop(), nullptr);
  EXPECT_TRUE(first->client_half_closed());
  EXPECT_EQ(first->requests().size(), 1u);
  EXPECT_FALSE(capture.contains("Failed to process with runner"));
}

TEST_F(WorkLoopTest, AStreamedRequestThatIsTooSlowIsAnsweredWithTheReceiveQueueFailure) {
  platform.enqueue_work_script([this](StreamHandle& s) {
    s.write(item_response("s-1", api::STREAMING_STREAMING));
    s.wait_for_requests(2, kWait);  // the first item's output: its read has returned
    clock.advance(std::chrono::seconds(timing_constants().TIME_BETWEEN_STREAM_REQUESTS + 1));
    s.write(item_response("s-2", api::STREAMING_STREAMING));
    s.wait_for_client_done(kWait);
    s.finish();
  });
  start();
  auto first = stream(0);
  ASSERT_TRUE(first->wait_for_client_done(kWait));
  stream(1);
  EXPECT_EQ(stop(), nullptr);
  const auto requests = first->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].status().code(), api::SUCCESS);
  const auto& failure = requests[2];
  EXPECT_EQ(failure.runner_item_id(), "s-1");
  EXPECT_EQ(failure.status().code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.status().description(),
            "Receive queue in runner timed out waiting on a request from customer. Please send requests faster to "
            "the API.");
  EXPECT_THAT(failure.status().details(), StartsWith("Timeout waiting for runner item after 60 seconds."));
  EXPECT_TRUE(capture.contains("Time between messages is too long after first message: 61.000000."));
}

TEST_F(WorkLoopTest, APlatformThatEndsTheCallAfterTheLastOutputDoesNotAbortTheItem) {
  std::atomic<int> aborts{0};
  register_item_abort_callback([&](const std::string&) { ++aborts; });
  // Nine outputs, so that the end of the outputs is the tenth element, where
  // a streaming item's end-of-call check falls.
  platform.enqueue_work_script([](StreamHandle& s) {
    s.write(item_response("gen-9", api::UNARY_STREAMING));
    s.wait_for_requests(10, kWait);
    s.finish();
  });
  start_with(options(), [](LoopRunner& r) {
    r.generate_count = 9;
    // The outputs end only once the client has seen the call end.
    r.after_generate = [&r] {
      const auto call = r.live_call();
      ASSERT_NE(call, nullptr);
      EXPECT_TRUE(call->wait_done(kWait));
    };
  });
  stream(1);
  EXPECT_EQ(stop(), nullptr);
  EXPECT_EQ(platform.work_streams().at(0)->requests().size(), 10u);
  EXPECT_FALSE(_is_recently_aborted("gen-9"));
  EXPECT_EQ(aborts.load(), 0);
  register_item_abort_callback({});
}

TEST_F(WorkLoopTest, AStopWakesTheWaitAfterConnDoesNotExist) {
  auto o = options();
  o.timing.sleeper = nullptr;  // real waits, at their real length
  o.timing.clock = nullptr;
  platform.enqueue_work_script([](StreamHandle& s) {
    s.write(status_response(api::CONN_DOES_NOT_EXIST));
    s.wait_cancelled(kWait);
  });
  start_with(std::move(o));
  ASSERT_TRUE(stream(0)->wait_cancelled(kWait));
  ASSERT_TRUE(capture.wait_for("Runner got a CONN_DOES_NOT_EXIST status"));
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);  // inside the 300 s wait
  EXPECT_EQ(stop(), nullptr);  // bounded: far less than 300 s
}

TEST_F(WorkLoopTest, AWorkerWithoutAStubRefreshesAndPausesBeforeTrying) {
  FakeStubFactory factory;
  factory.set_mode(FakeStubFactory::Mode::kThrow, [] { throw runtime::RuntimeError("no network"); });
  auto o = options();
  o.stub_factory = factory.function();
  std::atomic<LoopRunner*> target{nullptr};
  sleeper.set_on_sleep([&](runtime::Duration) {
    if (sleeper.call_count() >= 3) target.load()->_set_stop_flag();
  });
  start_with(std::move(o), [&](LoopRunner& r) { target = &r; });
  ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(loop.get(), nullptr);
  EXPECT_THAT(sleeper.calls(), ::testing::Each(1s));
  EXPECT_GE(factory.calls(), 4);  // construction, then one refresh per pause
  EXPECT_TRUE(platform.work_streams().empty());
}

TEST_F(WorkLoopTest, AnEscapedWorkerErrorStopsTheOtherWorkersAndLeavesTheLoop) {
  platform.enqueue_work_script([](StreamHandle& s) {
    s.wait_for_requests(1, kWait);
    s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "bug"));
  });
  start(4);
  ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready) << "the loop waited on the other workers";
  const std::exception_ptr error = loop.get();
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), GrpcCallError);
  EXPECT_TRUE(runner->is_stop.load());
  for (const auto& s : platform.work_streams()) EXPECT_TRUE(s->wait_done(kWait));
}

TEST_F(WorkLoopTest, ACancelledItemOnTheWorkStreamReachesTheAbortCallbackOnce) {
  std::mutex mu;
  std::vector<std::string> aborted;
  std::condition_variable cv;
  register_item_abort_callback([&](const std::string& id) {
    std::lock_guard lock(mu);
    aborted.push_back(id);
    cv.notify_all();
  });
  // Aborted ids are remembered by the process: one id per run of the test.
  static int run = 0;
  const std::string id = "cancel-me-" + std::to_string(++run);
  auto cancelled = [id](StreamHandle& s) {
    api::MultiRunnerItemResponse response = item_response(id, api::UNARY_UNARY);
    response.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
        api::RUNNER_ITEM_CANCELLED);
    s.write(response);
    s.finish();  // the runner drains the call to its end
  };
  platform.enqueue_work_script(cancelled);
  platform.enqueue_work_script(cancelled);
  start();
  ASSERT_TRUE(stream(1)->wait_done(kWait));
  stream(2);
  EXPECT_EQ(stop(), nullptr);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !aborted.empty(); }));
  }
  // The second cancellation was recognised as a duplicate before the first
  // cycle of stream 2 ended: no second job exists.
  std::lock_guard lock(mu);
  EXPECT_THAT(aborted, ::testing::ElementsAre(id));
  EXPECT_EQ(platform.work_streams().at(0)->requests().size(), 1u);
  register_item_abort_callback({});
}

// Model code that stops the runner while another worker waits for the input
// permits it holds: the waiting worker gives its item up without running it
// (its call cancelled), the stop returns, and the loop ends.
TEST_F(WorkLoopTest, AStopFromTheModelEndsAWorkerThatWaitsForInputPermits) {
  // Aborted ids are remembered by the process: new ids per run of the test.
  static int run = 0;
  ++run;
  platform.enqueue_work_script(serve(item_response("first-" + std::to_string(run), api::UNARY_UNARY)));
  platform.enqueue_work_script(serve(item_response("second-" + std::to_string(run), api::UNARY_UNARY)));
  std::atomic<int> predicts{0};
  start_with(options(2), [&](LoopRunner& r) {
    r.max_batch_inputs = 1;
    r.input_semaphore = std::make_unique<MultiAcquireSemaphore>(1);
    r.predict = [&r, &predicts](const api::RunnerItem& item) {
      ++predicts;
      // The other worker has its item and waits for the one permit.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (r.input_semaphore->waiting_count() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(r.input_semaphore->waiting_count(), 1u);
      r.stop();  // on this worker's own thread
      return output_for(item.id());
    };
  });
  if (loop.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the stop waited for ever";
    runner->input_semaphore->release(1);  // lets the test end
    return;
  }
  EXPECT_EQ(loop.get(), nullptr);
  EXPECT_EQ(predicts.load(), 1);
  // The item that waited never reached the model; the stop cancelled both
  // calls, and no item was answered more than once.
  for (size_t n = 0; n < 2; ++n) {
    auto s = stream(n);
    ASSERT_TRUE(s->wait_done(kWait));
    EXPECT_TRUE(s->cancelled());
    EXPECT_LE(s->requests().size(), 2u);
  }
  EXPECT_EQ(runner->input_semaphore->value(), 1);
}

// A stop while the workers wait for work ends each of them quietly: no error
// line, no reconnect, no new stub or channel.
TEST_F(WorkLoopTest, AStopEndsIdleWorkersQuietly) {
  start(3);
  for (size_t n = 0; n < 3; ++n) stream(n);
  const auto stub_before = runner->stub.load();
  EXPECT_EQ(stop(), nullptr);
  for (const auto& line : capture.lines()) {
    EXPECT_LT(line.level, brevanta::logging::Level::warning) << line.line;
  }
  EXPECT_FALSE(capture.contains("Reconnecting"));
  EXPECT_EQ(runner->stub.load(), stub_before);
  EXPECT_THAT(pauses(), ::testing::IsEmpty());
  EXPECT_EQ(capture.count("The work stream was cancelled by the runner's stop."), 3u);
}

// A platform that never ends its calls: each call the runner has half-closed
// is cancelled once the grace has passed, and so is a call being drained.
TEST_F(WorkLoopTest, CallsThePlatformNeverEndsAreCancelledAfterTheGrace) {
  constexpr int kItems = 300;
  constexpr int kWorkers = 4;
  static int run = 0;  // aborted ids are remembered by the process
  const std::string prefix = "run-" + std::to_string(++run) + "-";
  std::atomic<int> next_item{0};
  std::atomic<int> late{0};
  platform.set_default_work_script([&](StreamHandle& s) {
    const int n = next_item++;
    if (n >= kItems) {
      s.wait_cancelled(kWait);  // idle polls: cancelled by the stop
      return;
    }
    if (n % 50 == 7) {
      // A cancelled item: the runner drains the call, which never ends.
      api::MultiRunnerItemResponse response = item_response(prefix + "cancelled-" + std::to_string(n), api::UNARY_UNARY);
      response.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
          api::RUNNER_ITEM_CANCELLED);
      s.write(response);
    } else {
      s.write(item_response(prefix + std::to_string(n), api::UNARY_UNARY));
      while (s.read(kWait)) {
      }
    }
    // Never finished by the platform: only the runner's cancel ends it.
    if (!s.wait_cancelled(5s)) ++late;
  });
  auto o = options(kWorkers);
  o.timing.call_end_grace = 100ms;
  o.timing.abort_drain_grace = 100ms;
  start_with(std::move(o));
  auto streams = platform.wait_for_work_streams(kItems + kWorkers, 120s);
  ASSERT_TRUE(streams);
  // Once the items are done and the grace has passed, only the idle polls are open.
  auto open_calls = [&] {
    size_t open = 0;
    for (const auto& s : platform.work_streams()) open += s->wait_done(0ms) ? 0 : 1;
    return open;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (open_calls() > kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_calls(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(stop(), nullptr);
  EXPECT_EQ(late.load(), 0);
  size_t answered = 0;
  for (const auto& s : platform.work_streams()) answered += s->requests().size() == 2 ? 1 : 0;
  EXPECT_EQ(answered, static_cast<size_t>(kItems - kItems / 50));
}

// With one worker the loop runs on the main thread, and an interrupt ends its
// every wait at once: the worker's interrupt handling cancels the live call
// and the worker opens no new one.
TEST_F(WorkLoopTest, AnInterruptEndsEveryWaitOfALoneWorkerOnTheMainThread) {
  ASSERT_TRUE(runtime::is_main_thread());
  static int run = 0;  // aborted ids are remembered by the process
  api::MultiRunnerItemResponse cancelled_item =
      item_response("cancelled-drain-" + std::to_string(++run), api::UNARY_UNARY);
  cancelled_item.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
      api::RUNNER_ITEM_CANCELLED);
  struct Case {
    const char* name;
    std::optional<api::MultiRunnerItemResponse> response;  // written first, if any
    const char* waiting_line;  // logged once the worker is in the wait
  };
  const std::vector<Case> cases = {
      {"the read of the first item", std::nullopt, "Loop iteration: 0"},
      {"the wait after CONN_DOES_NOT_EXIST", status_response(api::CONN_DOES_NOT_EXIST),
       "Runner got a CONN_DOES_NOT_EXIST status"},
      {"the pause after a failure status", status_response(api::FAILURE), "didn't have a SUCCESS"},
      {"a drain the platform never ends", cancelled_item, "Draining remaining request items after cancellation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    platform.enqueue_work_script([&c](StreamHandle& s) {
      if (c.response) s.write(*c.response);
      s.wait_cancelled(kWait);
    });
    auto o = options(1);
    o.timing.sleeper = nullptr;  // real waits, each far longer than the test
    o.timing.clock = nullptr;
    o.timing.time_before_retry = 600s;
    o.timing.call_end_grace = 600s;
    o.timing.abort_drain_grace = 600s;
    LoopRunner lone(std::move(o));
    const size_t base = platform.work_streams().size();
    // Raises the interrupt once the worker waits (its call has reached the
    // platform, and the line is logged); stops the runner if the loop is
    // still running long after, so that a failure cannot hang.
    std::promise<void> returned;
    std::thread helper([&, done = returned.get_future()] {
      if (platform.wait_for_work_streams(base + 1, kWait) && capture.wait_for(c.waiting_line, kWait)) {
        std::this_thread::sleep_for(50ms);
        runtime::raise_interrupt();
      }
      if (done.wait_for(kWait) != std::future_status::ready) lone.stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
      lone._long_poll_loop();
    } catch (...) {
      ADD_FAILURE() << "the loop failed";
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    returned.set_value();
    helper.join();
    runtime::clear_interrupt();
    EXPECT_LT(elapsed, kWait) << "the wait ran on after the interrupt";
    EXPECT_TRUE(capture.contains("Worker thread interrupted, exiting."));
    const auto streams = platform.work_streams();
    ASSERT_EQ(streams.size(), base + 1) << "a call was opened after the interrupt";
    ASSERT_TRUE(streams.back()->wait_done(kWait));
    EXPECT_TRUE(streams.back()->cancelled());
    EXPECT_FALSE(streams.back()->client_half_closed());
    lone.stop();
  }
}

// The 121st recoverable connection error in a row ends the process, but only
// when the last successful reconnect is older than the error window.
TEST(WorkLoopExitTest, The121stConnectionErrorEndsTheProcessOnlyOutsideTheWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    runtime::Duration since_last_success;
    int exit_code;
  };
  for (const Case& c : {Case{"outside the window", 1801s, 1}, Case{"inside the window", 0s, 7}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          FakeStubFactory factory;  // stubs to a closed local port: every call is UNAVAILABLE
          FakeClock clock;
          FakeSleeper sleeper(clock, FakeSleeper::Mode::kRecordOnly);
          BaseRunnerOptions o = test_support::test_runner_options(&factory);
          o.num_parallel_polls = 1;
          o.timing.clock = &clock;
          o.timing.sleeper = &sleeper;
          LoopRunner runner(o);
          factory.set_mode(FakeStubFactory::Mode::kThrow, [] { throw runtime::RuntimeError("still down"); });
          clock.advance(c.since_last_success);
          sleeper.set_on_sleep([&](runtime::Duration) {
            if (sleeper.call_count() > 130) std::_Exit(7);
          });
          runner._long_poll_loop();
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(c.exit_code),
        c.exit_code == 1 ? "Exceeded max consecutive errors in the last 1800 seconds. Exiting." : "");
  }
}

}  // namespace
}  // namespace brevanta_protocol
