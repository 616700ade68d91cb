// The work streams' call type against the fake platform over loopback.
#include "brevanta_protocol/stream_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/interrupt.h"
#include "support/fake_platform.h"
#include "support/process_census.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using namespace std::chrono_literals;

api::PostRunnerItemOutputsRequest request(const std::string& item_id) {
  api::PostRunnerItemOutputsRequest r;
  r.set_runner_id("runner-1");
  r.set_runner_item_id(item_id);
  return r;
}

api::MultiRunnerItemResponse response(const std::string& item_id) {
  api::MultiRunnerItemResponse r;
  r.mutable_status()->set_code(api::SUCCESS);
  r.add_runner_items()->set_id(item_id);
  return r;
}

// The item ids of the requests `stream` got, once the runner closed its
// request side (none when it did not within the bound).
std::vector<std::string> ids_once_half_closed(StreamHandle& stream) {
  if (!stream.wait_for_client_done(30s) || !stream.client_half_closed()) return {};
  std::vector<std::string> ids;
  for (const auto& r : stream.requests()) ids.push_back(r.runner_item_id());
  return ids;
}

class StreamCallTest : public ::testing::Test {
 protected:
  StreamCallTest()
      : channel(grpc::CreateChannel("127.0.0.1:" + std::to_string(platform.port()), grpc::InsecureChannelCredentials())),
        stub(api::Platform::NewStub(channel)) {}

  std::shared_ptr<StreamCall> open(std::shared_ptr<SendQueue> queue, runtime::Duration timeout = 60s) {
    return StreamCall::open(stub, std::move(queue), StreamCallOptions{.metadata = {{"x-request-id", "runner-abc"}},
                                                                        .timeout = timeout});
  }

  FakePlatform platform;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<api::Platform::Stub> stub;
};

TEST_F(StreamCallTest, WritesQueuedRequestsInOrderAndClosesAtTheFirstEnd) {
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  queue->put(request("a"));
  auto call = open(queue);
  auto streams = platform.wait_for_work_streams(1);
  ASSERT_TRUE(streams);
  queue->put(request("b"));
  EXPECT_TRUE(call->running());  // the platform holds the call until the end
  EXPECT_FALSE(call->wait_writes_finished(0ms));  // the request side is still open
  queue->put(END_OF_QUEUE);
  queue->put(request("never"));  // after the end: not sent
  // Every request handed over and the request side closed.
  EXPECT_TRUE(call->wait_writes_finished(30s));
  const auto& stream = streams->front();
  EXPECT_EQ(ids_once_half_closed(*stream), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(stream->metadata_value("x-request-id"), "runner-abc");
  ASSERT_TRUE(stream->deadline());
}

TEST_F(StreamCallTest, DroppingTheHandleStillWritesWhatWasQueued) {
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  open(queue).reset();
  auto streams = platform.wait_for_work_streams(1);
  ASSERT_TRUE(streams);
  queue->put(request("late"));
  queue->put(END_OF_QUEUE);
  EXPECT_EQ(ids_once_half_closed(*streams->front()), (std::vector<std::string>{"", "late"}));
}

// A request put together with the end is taken with it, so that the call can
// write it and close its request side in one step.
TEST(SendQueueTest, ARequestDirectlyBeforeTheFirstEndIsTakenWithIt) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // "END" puts an END_OF_QUEUE
    bool put_last;                 // the last id goes in with `put_last`
    std::vector<std::pair<std::string, bool>> takes;  // (id or "END", last)
  };
  const std::vector<Case> cases = {
      {"request then end", {"a", "END"}, false, {{"a", true}}},
      {"put_last", {"a", "b"}, true, {{"a", false}, {"b", true}}},
      {"request alone", {"a"}, false, {{"a", false}}},
      {"end alone", {"END"}, false, {{"END", false}}},
      {"only the first end counts", {"a", "END", "b", "END"}, false, {{"a", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue queue;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      if (c.put_last && i + 1 == c.ids.size()) {
        queue.put_last(request(c.ids[i]));
      } else if (c.ids[i] == "END") {
        queue.put(END_OF_QUEUE);
      } else {
        queue.put(request(c.ids[i]));
      }
    }
    std::vector<std::pair<std::string, bool>> takes;
    bool last = false;
    while (auto item = queue.try_take(&last)) {
      takes.emplace_back(item->is_end() ? "END" : item->value().runner_item_id(), last);
    }
    EXPECT_EQ(takes, c.takes);
  }
}

TEST_F(StreamCallTest, ARequestPutWithTheEndIsWrittenAndClosesTheRequestSide) {
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  auto call = open(queue);
  auto streams = platform.wait_for_work_streams(1);
  ASSERT_TRUE(streams);
  queue->put_last(request("last"));
  queue->put(request("never"));  // after the end: not sent
  EXPECT_TRUE(call->wait_writes_finished(30s));
  EXPECT_EQ(ids_once_half_closed(*streams->front()), (std::vector<std::string>{"", "last"}));
}

// A call dropped before the platform ended it is finished in the background,
// by a thread that ends once it has no call left to drive.
TEST_F(StreamCallTest, ADroppedCallIsFinishedByTheDriverThreadWhichThenEnds) {
  auto driver_threads = [] {
    int n = 0;
    for (const std::string& tid : test_support::thread_ids()) n += test_support::thread_name(tid) == "stream-driver";
    return n;
  };
  std::promise<void> finished;
  platform.enqueue_work_script([&finished](StreamHandle& s) {
    s.wait_for_client_done(30s);
    std::this_thread::sleep_for(300ms);  // ends the call well after the runner let it go
    s.finish();
    finished.set_value();
  });
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  queue->put(END_OF_QUEUE);
  auto call = open(queue);
  ASSERT_TRUE(call->wait_writes_finished(30s));
  call.reset();
  EXPECT_TRUE(test_support::eventually([&] { return driver_threads() == 1; }, 30s));
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(test_support::eventually([&] { return driver_threads() == 0; }, 30s));
}

// Many dropped calls still inside their end grace (the platform holds them
// open) must not hold up the cancel of one whose grace has passed: the
// background thread gives its calls one short poll slice per round together,
// not a slice each.
TEST_F(StreamCallTest, ManyDroppedCallsInTheirGraceDoNotHoldUpAnotherCallsCancel) {
  constexpr int kWaiting = 300;
  platform.set_default_work_script([](StreamHandle& s) { s.wait_cancelled(120s); });
  auto open_closed = [&](runtime::Duration grace) {
    auto queue = std::make_shared<SendQueue>();
    queue->put(request(""));
    queue->put(END_OF_QUEUE);
    return StreamCall::open(stub, queue, StreamCallOptions{.timeout = 120s, .end_grace = grace});
  };
  std::vector<std::shared_ptr<StreamCall>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(open_closed(600s));
  ASSERT_TRUE(platform.wait_for_work_streams(kWaiting, 60s));
  for (const auto& call : waiting) ASSERT_TRUE(call->wait_writes_finished(30s));
  waiting.clear();  // handed to the background, each inside its grace

  auto cancelled = std::make_shared<std::promise<void>>();
  platform.enqueue_work_script([cancelled](StreamHandle& s) {
    if (s.wait_cancelled(120s)) cancelled->set_value();
  });
  auto call = open_closed(100ms);
  ASSERT_TRUE(call->wait_writes_finished(30s));
  call.reset();
  // A generous bound on a 100 ms grace.
  EXPECT_EQ(cancelled->get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(StreamCallTest, ReadsResponsesMetadataAndTheCleanEnd) {
  platform.enqueue_work_script([](StreamHandle& s) {
    s.send_initial_metadata({{"req_id", "plat-1"}, {"tracing-span-info", "span-1"}});
    s.write(response("i1"));
    s.write(response("i2"));
    s.finish();
  });
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  auto call = open(queue);
  auto first = call->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->runner_items(0).id(), "i1");
  const auto metadata = call->initial_metadata();
  EXPECT_NE(std::find(metadata.begin(), metadata.end(), std::pair<std::string, std::string>("req_id", "plat-1")),
            metadata.end());
  auto second = call->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->runner_items(0).id(), "i2");
  EXPECT_FALSE(call->next());
  EXPECT_TRUE(call->done());
  EXPECT_FALSE(call->cancelled());
  queue->put(END_OF_QUEUE);
  EXPECT_TRUE(call->wait_over(30s));
}

// On the main thread an interrupt ends the blocking reads with the interrupt,
// never with a result: no metadata is not the same as an interrupted wait.
TEST_F(StreamCallTest, AnInterruptEndsTheBlockingReadsOnTheMainThread) {
  ASSERT_TRUE(runtime::is_main_thread());
  platform.set_default_work_script([](StreamHandle& s) { s.wait_cancelled(60s); });  // sends nothing
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  auto call = open(queue);
  ASSERT_TRUE(platform.wait_for_work_streams(1, 30s));
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"initial_metadata", [&] { (void)call->initial_metadata(); }},
      {"next", [&] { (void)call->next(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::raise_interrupt();
    EXPECT_THROW(c.read(), runtime::Interrupt);
    runtime::clear_interrupt();
  }
  call->cancel();
}

TEST_F(StreamCallTest, EndingStatusesReachTheReaderAsErrors) {
  struct Case {
    const char* name;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{"unavailable", grpc::StatusCode::UNAVAILABLE}, Case{"internal", grpc::StatusCode::INTERNAL}}) {
    SCOPED_TRACE(c.name);
    platform.enqueue_work_script([code = c.code](StreamHandle& s) { s.finish(grpc::Status(code, "boom")); });
    auto queue = std::make_shared<SendQueue>();
    queue->put(request(""));
    auto call = open(queue);
    try {
      call->next();
      FAIL() << "no error";
    } catch (const GrpcCallError& error) {
      EXPECT_EQ(error.code(), c.code);
    }
    EXPECT_TRUE(call->done());
    // The request side needs no end: the call is over without it.
    EXPECT_TRUE(call->wait_over(30s));
  }
}

TEST_F(StreamCallTest, CancelFromAnotherThreadEndsABlockedReadOnce) {
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  auto call = open(queue);
  ASSERT_TRUE(platform.wait_for_work_streams(1));
  auto reader = std::async(std::launch::async, [call] {
    try {
      call->next();
      return grpc::StatusCode::OK;
    } catch (const GrpcCallError& error) {
      return error.code();
    }
  });
  call->cancel();
  call->cancel();
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(call->cancelled());
  EXPECT_TRUE(call->done());
  EXPECT_TRUE(call->initial_metadata().empty());
  queue->put(END_OF_QUEUE);
  EXPECT_TRUE(call->wait_over(30s));
  EXPECT_TRUE(platform.work_streams().front()->wait_cancelled(30s));
}

TEST_F(StreamCallTest, AnExpiredDeadlineEndsTheCallWithDeadlineExceeded) {
  auto queue = std::make_shared<SendQueue>();
  queue->put(request(""));
  auto call = open(queue, 50ms);
  try {
    call->next();
    FAIL() << "no error";
  } catch (const GrpcCallError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
}

}  // namespace
}  // namespace brevanta_protocol
