#include "brevanta_protocol/utils/constants.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime/blocking_queue.h"

namespace brevanta_protocol {
namespace {

struct Row {
  const char* name;
  std::optional<std::string> env;
  // Expected budgets when the load succeeds.
  std::int64_t between = 0;
  std::int64_t single_wait = 0;
  // Expected failure otherwise: "ValueError" or "AssertionError" and its message.
  const char* error_kind = nullptr;
  const char* message = nullptr;
};

TEST(TimingConstantsTest, TableOfEnvironmentValues) {
  const Row rows[] = {
      {"unset", std::nullopt, 60, 63},
      {"xread duration", "40", 40, 43},
      {"just above xread", "41", 41, 44},
      {"zero", "0", 0, 43},
      {"negative", "-5", -5, 43},
      {"blanks around", " 75 ", 75, 78},
      {"underscores", "1_000", 1000, 1003},
      {"largest that loads", "1796", 1796, 1799},
      {"check 4 low", "1797", 0, 0, "AssertionError", "Buffer waits too long [4]"},
      {"check 4 high", "1836", 0, 0, "AssertionError", "Buffer waits too long [4]"},
      {"check 3", "1837", 0, 0, "AssertionError", "Buffer waiting too long [3]"},
      {"beyond 64 bits", "99999999999999999999999", 0, 0, "AssertionError", "Buffer waiting too long [3]"},
      {"fraction", "60.5", 0, 0, "ValueError",
       "BREVANTA_TIME_BETWEEN_STREAM_REQUESTS: invalid literal for int() with base 10: '60.5'"},
      {"exponent", "6e1", 0, 0, "ValueError",
       "BREVANTA_TIME_BETWEEN_STREAM_REQUESTS: invalid literal for int() with base 10: '6e1'"},
      {"empty", "", 0, 0, "ValueError",
       "BREVANTA_TIME_BETWEEN_STREAM_REQUESTS: invalid literal for int() with base 10: ''"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error_kind == nullptr) {
      const TimingConstants c = compute_timing_constants(row.env);
      EXPECT_EQ(c.TIME_BETWEEN_STREAM_REQUESTS, row.between);
      EXPECT_EQ(c.SINGLE_BUFFER_WAIT_SECONDS, row.single_wait);
      // The other budgets do not depend on the variable.
      EXPECT_EQ(c.REQUEST_STREAM_TOTAL_TIMEOUT, 1845);
      EXPECT_EQ(c.TOTAL_BUFFER_EXECUTION_SECONDS, 1840);
      EXPECT_EQ(c.MAX_MODEL_EXECUTION_SECONDS, 1800);
      EXPECT_EQ(c.GRPC_STREAM_READ_MESSAGE_TIMEOUT, 46);
      EXPECT_EQ(c.GRPC_STREAM_FUTURE_TIMEOUT, 3);
    } else {
      try {
        compute_timing_constants(row.env);
        ADD_FAILURE() << "loaded";
      } catch (const runtime::Error& e) {
        EXPECT_STREQ(e.kind(), row.error_kind);
        EXPECT_STREQ(e.what(), row.message);
      }
    }
  }
}

TEST(TimingConstantsTest, ProcessLoadReadsTheEnvironmentOnce) {
  ASSERT_EQ(unsetenv(kTimeBetweenStreamRequestsEnv), 0);
  ensure_library_loaded();
  const TimingConstants& c = timing_constants();
  EXPECT_EQ(c.TIME_BETWEEN_STREAM_REQUESTS, 60);
  EXPECT_EQ(c.SINGLE_BUFFER_WAIT_SECONDS, 63);
  // Read at load only: a later change does not move the budgets.
  ASSERT_EQ(setenv(kTimeBetweenStreamRequestsEnv, "1837", 1), 0);
  EXPECT_EQ(&timing_constants(), &c);
  EXPECT_EQ(timing_constants().TIME_BETWEEN_STREAM_REQUESTS, 60);
  unsetenv(kTimeBetweenStreamRequestsEnv);
}

TEST(TimingConstantsTest, FixedValues) {
  EXPECT_EQ(MAX_CONN_ERRORS, 120);
  EXPECT_EQ(MAX_CONN_ERROR_INTERVAL_SEC, 1800);
  EXPECT_EQ(BUFFERED_STREAM_THREAD_POOL_SIZE, 32);
  EXPECT_EQ(TIME_BEFORE_RETRY, 1.0);
  EXPECT_EQ(TIME_TO_WAIT_FOR_DELETION, 300);
  EXPECT_EQ(TIME_DELAY_BETWEEN_THREAD_STARTS, 0.02);
  EXPECT_EQ(REQ_ID_METADATA_KEY, "req_id");
  EXPECT_EQ(TRACING_METADATA_KEY, "tracing-span-info");
  EXPECT_EQ(REQ_ID_METADATA_REQUEST_KEY, "x-request-id");
}

// A value with no data of its own, like the sentinel.
struct Featureless {};

TEST(EndOfQueueTest, OnlyTheSentinelInstanceEndsAQueue) {
  static_assert(!std::is_default_constructible_v<EndOfQueue>);
  static_assert(!std::is_copy_constructible_v<EndOfQueue>);
  EXPECT_EQ(&END_OF_QUEUE, &end_of_queue());
  EXPECT_TRUE(is_end_of_queue(&END_OF_QUEUE));

  const Featureless other;
  EXPECT_FALSE(is_end_of_queue(&other));
  EXPECT_FALSE(is_end_of_queue(nullptr));

  runtime::BlockingQueue<QueueItem<Featureless>> featureless;
  featureless.put(Featureless{});
  featureless.put(END_OF_QUEUE);
  EXPECT_FALSE(featureless.get().is_end());
  EXPECT_TRUE(featureless.get().is_end());

  // Items of an untyped queue: whatever value they hold is data.
  runtime::BlockingQueue<QueueItem<std::any>> any_items;
  any_items.put(std::any{});
  any_items.put(std::any{Featureless{}});
  any_items.put(std::any{std::monostate{}});
  any_items.put(END_OF_QUEUE);
  int data = 0;
  for (;;) {
    QueueItem<std::any> item = any_items.get();
    if (item.is_end()) break;
    ++data;
  }
  EXPECT_EQ(data, 3);
}

TEST(EndOfQueueTest, DataItemsKeepTheirValue) {
  QueueItem<std::string> item(std::string("payload"));
  EXPECT_FALSE(item.is_end());
  EXPECT_EQ(item.value(), "payload");
  std::string moved = std::move(item).value();
  EXPECT_EQ(moved, "payload");

  QueueItem<std::string> end = END_OF_QUEUE;
  EXPECT_TRUE(end.is_end());
  EXPECT_THROW(end.value(), std::bad_variant_access);
}

TEST(RequestStreamErrorsTest, ArePlainErrorsWithTheRaisersMessage) {
  static_assert(std::is_base_of_v<runtime::Error, RequestStreamTimeout>);
  static_assert(!std::is_base_of_v<runtime::InvalidArgumentError, RequestStreamTimeout>);
  static_assert(!std::is_base_of_v<runtime::RuntimeError, RequestStreamEmpty>);
  try {
    throw RequestStreamUserTooSlow("Client too slow, gap 61 s");
  } catch (const runtime::Error& e) {
    EXPECT_STREQ(e.what(), "Client too slow, gap 61 s");
    EXPECT_STREQ(e.kind(), "RequestStreamUserTooSlow");
  }
  EXPECT_STREQ(RequestStreamTimeout("t").kind(), "RequestStreamTimeout");
  EXPECT_STREQ(RequestStreamEmpty("e").kind(), "RequestStreamEmpty");
}

}  // namespace
}  // namespace brevanta_protocol
