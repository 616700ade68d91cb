// The polling worker's state and one stream cycle (internal to the work loop).
//
// A polling worker (`BaseRunner::_single_thread_loop`) owns one `WorkerState`
// for its whole life and makes one `StreamCycle` per cycle. The cycle opens a
// `ProcessRunnerItems` call with a fresh send queue, reads the first response
// through the receive path (`receive_iterator`, which reads with the bounded
// readers `_get_next_with_timeout` / `check_for_metadata`: waits on the call
// in slices), dispatches the item and queues its outputs. The worker's
// failure handlers read the cycle's fields after an error.
//
// Threads: a cycle and its worker state are used by the worker's thread only
// (the bounded reads wait on the call on it too). The call writes the send
// queue's requests on whichever thread drives it: the worker while it waits
// on the call, the process's background driver while the worker is away
// (model code) with a write pending.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brevanta/api/service.pb.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/stream_call.h"
#include "brevanta_protocol/utils/constants.h"
#include "brevanta_protocol/utils/log_safe_text.h"
#include "brevanta_protocol/utils/unbuffered_stream.h"
#include "runtime/clock.h"
#include "runtime/generator.h"
#include "runtime/thread_pool_executor.h"

namespace brevanta_protocol::detail {

// Seconds of wall time from `start` to now on `clock`.
inline double seconds_since(const runtime::Clock& clock, runtime::WallTime start) {
  return std::chrono::duration<double>(clock.wall_now() - start).count();
}

using ResponseItem = QueueItem<brevanta::api::MultiRunnerItemResponse>;
using ResponseItems = runtime::Generator<ResponseItem>;

// The parts of a cycle's requests that are the same in every cycle of a
// runner (its ids, app scope and credentials do not change while it serves),
// built once per worker rather than once per item.
struct CycleTemplates {
  explicit CycleTemplates(BaseRunner& runner);

  // Masks the runner's credentials; each call gets a copy (which shares the
  // credentials it masks).
  TextMask mask;
  // The opening request of a call, without its internal details.
  brevanta::api::PostRunnerItemOutputsRequest opening;
  // A request carrying outputs, without its item id and outputs.
  brevanta::api::PostRunnerItemOutputsRequest output;
};

// State a polling worker keeps across its cycles.
class WorkerState {
 public:
  explicit WorkerState(bool is_primary_thread);
  ~WorkerState();
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  const bool is_primary_thread;
  // Handed to the receive path; shown in its debug lines only.
  const double per_message_timeout;
  // The cycle counter.
  std::int64_t c = 0;

  // The reader executor. Reads no longer run on it (its thread is started
  // only for work submitted to it); it is the reader's switch: while it is
  // shut down, the bounded reads refuse with its refusal error.
  runtime::ThreadPoolExecutor& executor() { return *executor_; }
  // Shuts the reader down without waiting and puts a new one in its place
  // (after a read time-out).
  void replace_executor();
  // Shuts the reader down without waiting, cancelling work not started.
  void shutdown_executor();

  // The request templates of `runner`, built on first use. REQUIRES: the
  // same runner on every call.
  const CycleTemplates& templates(BaseRunner& runner);

 private:
  std::shared_ptr<runtime::ThreadPoolExecutor> executor_;
  std::optional<CycleTemplates> templates_;
};

// The (req_id, span) pair of a call's initial metadata.
using RequestIds = std::pair<std::optional<std::string>, std::optional<std::string>>;

class StreamCycle {
 public:
  StreamCycle(BaseRunner& runner, WorkerState& worker);
  StreamCycle(const StreamCycle&) = delete;
  StreamCycle& operator=(const StreamCycle&) = delete;

  // Steps of one cycle, from clearing the logging context to the end of the
  // output loop. Errors leave it for the worker's handlers.
  void run();

  // ----- receive path and bounded reads -----

  // The responses of `call` that carry work (and END_OF_QUEUE after a
  // RUNNER_STREAM_END status), ending when the cycle should end.
  ResponseItems receive_iterator(std::shared_ptr<StreamCall> call, std::int64_t c);
  // The next response of `stream`; throws the end of the call as
  // `StreamFinished`, RequestStreamTimeout, GrpcCallError, and the reader's
  // refusal (runtime::RuntimeError) when the reader has been shut down.
  std::optional<brevanta::api::MultiRunnerItemResponse> _get_next_with_timeout(
      const std::shared_ptr<StreamCall>& stream, double timeout);
  // The platform's request id and tracing span of `stream`.
  RequestIds check_for_metadata(const std::shared_ptr<StreamCall>& stream, double timeout);

  // ----- state the failure handlers and the clean-up read -----

  BaseRunner& runner;
  WorkerState& worker;
  // The cycle's item id once the first response was read.
  std::optional<std::string> item_id;
  std::shared_ptr<SendQueue> send_queue;
  std::shared_ptr<StreamCall> receive_grpc_stream;
  std::shared_ptr<brevanta::ServiceStub> current_stub_for_rpc;
  std::optional<runtime::WallTime> loop_st;
  // Set once the cycle reads through its `UnbufferedStream` (`peek_stream`);
  // stays valid until the cycle is destroyed.
  UnbufferedStream<ResponseItem>* peek_iterator = nullptr;
  std::string orig_req_id;
  // Last, so destroyed first: its reads refer to the fields above.
  std::unique_ptr<UnbufferedStream<ResponseItem>> peek_stream;
};

// The end of a call's responses, as the bounded reader reports it.
class StreamFinished : public std::exception {
 public:
  const char* what() const noexcept override { return "StopIteration"; }
};

// Iterates `call` to its end on the calling thread, discarding responses;
// an error ends the drain with a debug line. A call the platform has not
// ended within the runner's `abort_drain_grace` is cancelled, which ends the
// drain. On the main thread an interrupt ends it with runtime::Interrupt.
void drain_call(BaseRunner& runner, StreamCall& call);

}  // namespace brevanta_protocol::detail
