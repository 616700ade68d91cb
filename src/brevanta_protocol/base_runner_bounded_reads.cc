// Bounded reads of a work stream: the next response and the initial metadata,
// awaited on the call in slices, so that a worker never blocks without limit
// on a call. The worker's reader executor no longer runs the reads (a thread
// hop per read cost more than the read); it remains the reader's switch: once
// shut down, it refuses every read, and a time-out replaces it.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "brevanta/utils/logging.h"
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

// Throws the refusal of a reader that has been shut down, if it has been.
void check_reader_open(WorkerState& worker) {
  if (worker.executor().is_shutdown()) {
    throw runtime::RuntimeError(std::string(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) + " shutdown");
  }
}

// Waits for `take` (which waits up to the given time and returns the value,
// or nullopt when it is not there yet) in slices while the cycle's budget
// lasts and the call has not been reported over, then a grace; after that
// replaces the reader and gives up. The waits are on the call itself: a
// result is taken the moment it is there, also when the call has just ended
// (its final status is then taken, never mistaken for a time-out).
template <class T, class Take>
T bounded_wait(StreamCycle& cycle, StreamCall& stream, const ReaderTexts& texts, Take&& take) {
  BaseRunner& runner = cycle.runner;
  const WorkLoopTiming& timing = runner.work_loop_timing();
  for (;;) {
    if (std::optional<T> value = take(timing.stream_read_slice)) return std::move(*value);
    const double time_elapsed = seconds_since(runner.clock(), *cycle.loop_st);
    const double budget = runtime::to_seconds(timing.request_stream_total_timeout);
    if (time_elapsed < budget && !stream.over()) {
      if (EXTRA_LOGS) runner.logger->debug(texts.retry, time_elapsed, budget);
      continue;
    }
    if (std::optional<T> value = take(timing.stream_read_grace)) return std::move(*value);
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
    check_reader_open(worker);
    return bounded_wait<MultiRunnerItemResponse>(
        *this, *stream, kMessageTexts,
        [&stream](runtime::Duration d) -> std::optional<MultiRunnerItemResponse> {
          std::optional<MultiRunnerItemResponse> response;
          if (!stream->wait_response(d) || !stream->try_next(response)) return std::nullopt;
          if (!response) throw StreamFinished();
          return response;
        });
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
    check_reader_open(worker);
    const brevanta::MetadataPairs metadata = bounded_wait<brevanta::MetadataPairs>(
        *this, *stream, kMetadataTexts, [&stream](runtime::Duration d) -> std::optional<brevanta::MetadataPairs> {
          if (!stream->wait_metadata(d)) return std::nullopt;
          return stream->try_initial_metadata();
        });
    for (const auto& [key, value] : metadata) {
      if (key == REQ_ID_METADATA_KEY) ids.first = value;
      if (key == TRACING_METADATA_KEY) ids.second = value;
    }
    if (!ids.first) ids.first = "unset-rpc-" + runtime::fast_uuid4_hex();
    if (runner.logger->is_enabled_for(brevanta::logging::Level::debug)) {
      runner.logger->debug("Got RPC initial metadata: req_id=%s, span=%s", runner.auth_helper().redact(*ids.first),
                           runner.auth_helper().redact(ids.second.value_or("None")));
    }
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
