// The runner's time budgets, the end-of-queue sentinel, the gRPC metadata keys
// and the request-stream errors.
//
// Every stream deadline of the runner derives from the budgets here. One of
// them, `TIME_BETWEEN_STREAM_REQUESTS`, comes from the environment variable
// BREVANTA_TIME_BETWEEN_STREAM_REQUESTS (whole seconds, default 60), so it and
// `SINGLE_BUFFER_WAIT_SECONDS` are computed when the library is loaded, and
// eight consistency checks tie all budgets together at that moment.
//
// Loading: the library loads on first use. The rule: every public entry point
// that depends on the constants ensures the load, by calling
// `ensure_library_loaded()` (or `timing_constants()`) before anything else.
// Today these are the runner's constructor, `serve_health`,
// `start_health_server_thread`, the `MultiAcquireSemaphore` constructor,
// `truncate_runner_item_output` and `extract_task_id_from_runner_item_id`;
// every entry point added later (the work loop's `start()` and the like)
// follows the same rule. The load runs once per process. When the variable does
// not convert or a check fails, the library is unusable: that call and every
// later one throw an error of the same kind with the same message
// (InvalidArgumentError for the conversion, AssertionError for a check). An
// exception thrown while static objects are being initialised would end the
// process, so nothing here is computed during static initialisation.
//
// Thread-safety: everything may be read from any thread. Concurrent first
// calls block until the one load has finished. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/errors.h"

namespace brevanta_protocol {

// ---- Fixed budgets (whole seconds unless said otherwise) ----

// The work loop ends the process after more than this many recoverable
// connection errors since the last successful stub refresh.
inline constexpr int MAX_CONN_ERRORS = 120;
// Default of the environment variable MAX_CONN_ERROR_INTERVAL_SEC.
inline constexpr std::int64_t MAX_CONN_ERROR_INTERVAL_SEC = 1800;
// Only for the derivations and checks below.
inline constexpr std::int64_t XREAD_DURATION = 40;
inline constexpr std::int64_t SERVER_TIMEOUT = 1850;
inline constexpr std::int64_t RUNNER_RESPONSE_BUFFER = 5;
// Deadline of one work stream and the overall budget of its reads (1845).
inline constexpr std::int64_t REQUEST_STREAM_TOTAL_TIMEOUT = SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER;
// Overall budget of a BufferedStream (1840).
inline constexpr std::int64_t TOTAL_BUFFER_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER;
// Only for the checks (1800).
inline constexpr std::int64_t MAX_MODEL_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER;
// Size of the shared read-ahead pool of BufferedStream.
inline constexpr int BUFFERED_STREAM_THREAD_POOL_SIZE = 32;
// The wait for a new stub and channel (46).
inline constexpr std::int64_t GRPC_STREAM_READ_MESSAGE_TIMEOUT = XREAD_DURATION + 6;
// Per-message time-out handed to the work loop's stream readers.
inline constexpr std::int64_t GRPC_STREAM_FUTURE_TIMEOUT = 3;
// Decimal seconds: admission back-off and pause before a retry.
inline constexpr double TIME_BEFORE_RETRY = 1.0;
// Wait after the platform reports that the connection does not exist.
inline constexpr std::int64_t TIME_TO_WAIT_FOR_DELETION = 300;
// Decimal seconds: pause after starting each polling worker.
inline constexpr double TIME_DELAY_BETWEEN_THREAD_STARTS = 0.02;
// How long the platform has to end a work stream once the runner has sent its
// answer and closed its side; then the runner cancels the call. Longer than a
// working platform ever takes, so that an answer the runner has written is
// not thrown away by the runner: what keeps calls the platform never ends from
// piling up is `MAX_ENDING_CALLS`.
inline constexpr std::int64_t CALL_END_GRACE = 60;
// How long the platform has to end a work stream the runner drains after an
// abort (its answer is not wanted); then the runner cancels it.
inline constexpr std::int64_t ABORT_DRAIN_GRACE = 5;
// At a graceful stop, how long the calls the runner has answered (and the
// platform not yet ended) have to end before they are cancelled.
inline constexpr std::int64_t STOP_CALL_END_GRACE = 5;
// Default number of a runner's work streams that may wait, let go by their
// worker, for the platform to end them; at the bound a worker waits for one
// to end before it takes new work.
inline constexpr std::size_t MAX_ENDING_CALLS = 256;

// ---- Memory bounds ----

// Default bytes (serialised size) of the requests a work stream may hold
// unsent before the item's output loop waits for the platform to take them:
// a platform that reads nothing must not make the runner buffer without
// limit. One request is always accepted, however large. Kept small: a
// request of many small outputs takes many times its serialised size in
// memory, and the queue only has to keep the transport busy.
inline constexpr std::size_t MAX_UNSENT_REQUEST_BYTES = std::size_t{16} << 20;

// ---- gRPC metadata keys ----

// Read from a work stream's initial metadata: the platform's request id.
inline constexpr std::string_view REQ_ID_METADATA_KEY = "req_id";
// Read from a work stream's initial metadata; only logged.
inline constexpr std::string_view TRACING_METADATA_KEY = "tracing-span-info";
// Sent: the key under which the runner sends its own request id.
inline constexpr std::string_view REQ_ID_METADATA_REQUEST_KEY = "x-request-id";

// ---- Environment-dependent budgets ----

// Name of the one environment setting of this unit.
inline constexpr const char* kTimeBetweenStreamRequestsEnv = "BREVANTA_TIME_BETWEEN_STREAM_REQUESTS";

// All time budgets in whole seconds, the fixed ones included, as one load
// computed them.
struct TimingConstants {
  std::int64_t XREAD_DURATION = brevanta_protocol::XREAD_DURATION;
  std::int64_t SERVER_TIMEOUT = brevanta_protocol::SERVER_TIMEOUT;
  std::int64_t RUNNER_RESPONSE_BUFFER = brevanta_protocol::RUNNER_RESPONSE_BUFFER;
  std::int64_t REQUEST_STREAM_TOTAL_TIMEOUT = brevanta_protocol::REQUEST_STREAM_TOTAL_TIMEOUT;
  std::int64_t TOTAL_BUFFER_EXECUTION_SECONDS = brevanta_protocol::TOTAL_BUFFER_EXECUTION_SECONDS;
  std::int64_t MAX_MODEL_EXECUTION_SECONDS = brevanta_protocol::MAX_MODEL_EXECUTION_SECONDS;
  // The longest allowed gap between two messages of a work stream (default 60).
  std::int64_t TIME_BETWEEN_STREAM_REQUESTS = 60;
  // One BufferedStream wait for the next item: the larger of
  // XREAD_DURATION + 3 and TIME_BETWEEN_STREAM_REQUESTS + 3 (default 63).
  std::int64_t SINGLE_BUFFER_WAIT_SECONDS = 63;
  std::int64_t GRPC_STREAM_READ_MESSAGE_TIMEOUT = brevanta_protocol::GRPC_STREAM_READ_MESSAGE_TIMEOUT;
  std::int64_t GRPC_STREAM_FUTURE_TIMEOUT = brevanta_protocol::GRPC_STREAM_FUTURE_TIMEOUT;
};

// Computes the budgets from the variable's value (nullopt: unset, giving 60)
// and runs the eight checks in order. Pure; for tests and for the load.
// The value converts by `runtime::parse_int`; a value beyond +-10^12 seconds
// is taken as that bound (too large a value still fails check 3, and every
// negative value means the same to the work loop).
// Throws runtime::InvalidArgumentError when the text does not convert (its
// message begins with the variable's name), and
// runtime::AssertionError with the failing check's message otherwise, e.g.
// "Buffer waits too long [4]" or "Buffer waiting too long [3]".
TimingConstants compute_timing_constants(std::optional<std::string> env_value);

// The budgets of this process, loading the library on the first call.
// Throws the load's error, the same kind and message, on every call after a
// failed load.
const TimingConstants& timing_constants();

// Loads the library if not yet loaded: the budgets here, then the
// auto-annotation task's settings (auto_annotation_task/settings.h); throws
// the first failing load's error, on this and on every later call.
// Every public entry point that depends on the constants calls this before
// doing anything else (see the rule at the top).
void ensure_library_loaded();

// ---- End-of-queue sentinel ----

// The type of the one end-of-queue sentinel, `END_OF_QUEUE`. It carries no
// data; no other instance can be made, and consumers recognise it by
// identity (its address), never by content.
class EndOfQueue {
 public:
  EndOfQueue(const EndOfQueue&) = delete;
  EndOfQueue& operator=(const EndOfQueue&) = delete;

 private:
  constexpr EndOfQueue() = default;
  static const EndOfQueue instance_;
  friend constexpr const EndOfQueue& end_of_queue() noexcept;
};

inline constexpr EndOfQueue EndOfQueue::instance_{};

// The sentinel instance.
constexpr const EndOfQueue& end_of_queue() noexcept { return EndOfQueue::instance_; }

// The process-wide sentinel that a producer puts to end a queue or iterator.
// Never sent to the platform: code that drains a queue stops at it.
inline constexpr const EndOfQueue& END_OF_QUEUE = end_of_queue();

// Whether `p` is the very sentinel instance.
constexpr bool is_end_of_queue(const void* p) noexcept { return p == &END_OF_QUEUE; }

// An element of a typed queue or iterator: either a value of T or the end
// marker. Build the end marker from `END_OF_QUEUE` (`queue.put(END_OF_QUEUE)`);
// every value of T, however featureless, is data and does not end the queue.
// Thread-compatible, like T.
template <typename T>
class QueueItem {
 public:
  // A data item.
  QueueItem(T value) : item_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  // The end marker.
  QueueItem(const EndOfQueue& marker) : item_(std::in_place_index<1>, &marker) {}  // NOLINT

  // Whether this item ends the queue (it is the very `END_OF_QUEUE` instance).
  bool is_end() const noexcept { return item_.index() == 1 && is_end_of_queue(std::get<1>(item_)); }

  // The data. REQUIRES: !is_end() (throws std::bad_variant_access otherwise).
  T& value() & { return std::get<0>(item_); }
  const T& value() const& { return std::get<0>(item_); }
  T&& value() && { return std::get<0>(std::move(item_)); }

 private:
  std::variant<T, const EndOfQueue*> item_;
};

// ---- Request-stream errors ----
// Plain errors (directly derived from runtime::Error), with only the message
// that their raiser gives. The work loop catches all three.

// The whole streamed request ran past its total time budget.
class RequestStreamTimeout : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "RequestStreamTimeout"; }
};

// No request-stream item arrived within one buffer wait.
class RequestStreamEmpty : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "RequestStreamEmpty"; }
};

// The client sent request-stream messages too slowly.
class RequestStreamUserTooSlow : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "RequestStreamUserTooSlow"; }
};

}  // namespace brevanta_protocol
