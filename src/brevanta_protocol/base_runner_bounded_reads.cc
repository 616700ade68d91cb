// Bounded reads of a work stream: the next response and the initial metadata,
// each read on the worker's reader executor and awaited in slices, so that a
// worker never blocks without limit on a call.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "brevanta_protocol/stream_cycle.h"
#include "runtime/uuid.h"

namespace brevanta_protocol::detail {

namespace {

using brevanta::api::MultiRunnerItemResponse;

// The log texts of one reader.
struct ReaderTexts {
  const char* retry;          // %.1f elapsed, %.1f budget
  const char* warning;        // %.1f elapsed, %s active
  const char* timeout_what;   // "message" / "metadata"
};

constexpr ReaderTexts kMessageTexts{
    "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
    "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or unresponsive.", "a message"};
constexpr ReaderTexts kMetadataTexts{
    "Timed out getting initial RPC metadata (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
    "Timed out getting initial RPC metadata after %.1fs. Stream active: %s. Server may be slow or unresponsive.",
    "metadata"};

bool is_executor_refusal(const std::exception& error) {
  return std::string_view(error.what()).find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string_view::npos;
}

// Cancels a read that has not started when the reader leaves, however it leaves.
template <class T>
class CancelUnfinished {
 public:
  explicit CancelUnfinished(const runtime::Future<T>& future) : future_(future) {}
  ~CancelUnfinished() {
    if (!future_.done()) future_.cancel();
  }
  CancelUnfinished(const CancelUnfinished&) = delete;
  CancelUnfinished& operator=(const CancelUnfinished&) = delete;

 private:
  runtime::Future<T> future_;
};

// Waits for `future` in slices while the cycle's budget lasts and the call is
// active, then a grace; after that replaces the reader and gives up.
template <class T>
T bounded_wait(StreamCycle& cycle, const runtime::Future<T>& future, StreamCall& stream, const ReaderTexts& texts) {
  BaseRunner& runner = cycle.runner;
  const WorkLoopTiming& timing = runner.work_loop_timing();
  for (;;) {
    if (future.wait(timing.stream_read_slice) || future.done()) return future.result();
    const double time_elapsed = seconds_since(runner.clock(), *cycle.loop_st);
    const double budget = runtime::to_seconds(timing.request_stream_total_timeout);
    if (time_elapsed < budget && stream.is_active()) {
      if (EXTRA_LOGS) runner.logger->debug(texts.retry, time_elapsed, budget);
      continue;
    }
    if (future.done() || future.wait(timing.stream_read_grace)) return future.result();
    runner.logger->warning(texts.warning, time_elapsed, stream.is_active() ? "True" : "False");
    cycle.worker.replace_executor();
    throw RequestStreamTimeout(
        fmt::format("Timed out after {:.1f} seconds waiting for {} from gRPC stream.", time_elapsed, texts.timeout_what));
  }
}

}  // namespace

std::optional<MultiRunnerItemResponse> StreamCycle::_get_next_with_timeout(const std::shared_ptr<StreamCall>& stream,
                                                                          double /*timeout*/) {
  try {
    runtime::Future<MultiRunnerItemResponse> future = worker.executor().submit([stream] {
      std::optional<MultiRunnerItemResponse> response = stream->next();
      if (!response) throw StreamFinished();
      return std::move(*response);
    });
    CancelUnfinished<MultiRunnerItemResponse> cancel_guard(future);
    return bounded_wait(*this, future, *stream, kMessageTexts);
  } catch (const GrpcCallError& error) {
    if (error.code() != grpc::StatusCode::DEADLINE_EXCEEDED) throw;
    worker.replace_executor();
    std::throw_with_nested(RequestStreamTimeout("Deadline exceeded while waiting for message from gRPC stream."));
  } catch (const runtime::RuntimeError& error) {
    if (!is_executor_refusal(error)) return std::nullopt;
    runner.logger->debug("RuntimeError getting next message: %s. This may happen if the executor or stream is closed.",
                         std::string(error.what()));
    throw;
  }
}

RequestIds StreamCycle::check_for_metadata(const std::shared_ptr<StreamCall>& stream, double /*timeout*/) {
  RequestIds ids;
  try {
    runtime::Future<brevanta::MetadataPairs> future =
        worker.executor().submit([stream] { return stream->initial_metadata(); });
    CancelUnfinished<brevanta::MetadataPairs> cancel_guard(future);
    const brevanta::MetadataPairs metadata = bounded_wait(*this, future, *stream, kMetadataTexts);
    for (const auto& [key, value] : metadata) {
      if (key == REQ_ID_METADATA_KEY) ids.first = value;
      if (key == TRACING_METADATA_KEY) ids.second = value;
    }
    if (!ids.first) ids.first = "unset-rpc-" + runtime::uuid4_hex();
    runner.logger->debug("Got RPC initial metadata: req_id=%s, span=%s", *ids.first, ids.second.value_or("None"));
  } catch (const runtime::RuntimeError& error) {
    if (is_executor_refusal(error)) {
      runner.logger->debug(
          "RuntimeError getting initial metadata: %s. This may happen if the executor or stream is closed.",
          std::string(error.what()));
    }
  }
  return ids;
}

}  // namespace brevanta_protocol::detail
