// One work stream cycle: open a `ProcessRunnerItems` call, take one item,
// run it through the iterator its method type selects, queue its outputs.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/item_dispatch.h"
#include "brevanta_protocol/stream_cycle.h"
#include "runtime/interrupt.h"
#include "runtime/uuid.h"

namespace brevanta_protocol::detail {

namespace {

namespace api = brevanta::api;
using api::PostRunnerItemOutputsRequest;
using api::RunnerItemOutput;

// Outputs of a streaming item between two end-of-call and cancellation checks.
constexpr std::int64_t _STREAM_ABORT_CHECK_INTERVAL = 10;

// The first response, then the rest of the receive path.
ResponseItems first_then_rest(ResponseItem first, UnbufferedStream<ResponseItem>& rest) {
  co_yield std::move(first);
  while (auto next = rest.next()) co_yield std::move(*next);
}

// The model's stream outputs followed by one END_OF_QUEUE. As between the
// chunks of an item, the model is not asked for a further output once a
// Ctrl-C reached the main thread (a lone worker's).
OutputSequence stream_outputs(runtime::Generator<RunnerItemOutput> outputs) {
  for (;;) {
    runtime::check_interrupt();
    std::optional<RunnerItemOutput> output = outputs.next();
    if (!output) break;
    co_yield QueueItem<RunnerItemOutput>(std::move(*output));
  }
  co_yield QueueItem<RunnerItemOutput>(END_OF_QUEUE);
}

// Fails the item: its method type has no iterator.
OutputSequence unknown_method(int method) {
  const auto* descriptor = api::RunnerMethodType_descriptor()->FindValueByNumber(method);
  throw runtime::Error(fmt::format("Unsupported runner_method_type {} ({})",
                                   descriptor != nullptr ? descriptor->name() : "unknown", method));
  co_return;
}

// The OS thread id, as the log line's own prefix shows it.
long thread_number() { return static_cast<long>(::gettid()); }

// Why the wait for room in the send queue ended.
enum class SendRoom { kFree, kCallEnded, kStopping, kAborted };

// Waits while `queue` holds as many unsent bytes as it may (the platform is
// not taking the item's outputs), so that the model runs no further ahead.
// Short slices notice at once that the call ended or was cancelled, that the
// platform cancelled the item `id`, or that the runner stops; the call's
// deadline bounds the whole wait. The wait drives the call: its writes make
// the room.
SendRoom wait_for_send_room(BaseRunner& runner, const SendQueue& queue, StreamCall& call, const std::string& id) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto has_room = [&queue] { return queue.wait_for_room(runtime::Duration::zero()); };
  if (has_room()) return SendRoom::kFree;
  runner.logger->debug("Waiting for the platform to take the queued outputs (%d bytes unsent)",
                       queue.unsent_bytes());
  for (;;) {
    if (call.wait_for(kSlice, has_room) && has_room()) return SendRoom::kFree;
    if (call.done()) return SendRoom::kCallEnded;
    if (runner.is_stop) return SendRoom::kStopping;
    if (!id.empty() && _is_recently_aborted(id)) return SendRoom::kAborted;
  }
}

}  // namespace

// ----- worker state -----

WorkerState::WorkerState(bool is_primary_thread)
    : is_primary_thread(is_primary_thread),
      per_message_timeout(static_cast<double>(GRPC_STREAM_FUTURE_TIMEOUT)),
      executor_(std::make_shared<runtime::ThreadPoolExecutor>(1, "stream-reader")) {}

// Nothing is ever submitted to the reader (reads wait on the call itself),
// so it has no thread and dropping it joins nothing.
WorkerState::~WorkerState() = default;

void WorkerState::replace_executor() {
  executor_->shutdown(/*wait=*/false);
  executor_ = std::make_shared<runtime::ThreadPoolExecutor>(1, "stream-reader");
}

void WorkerState::shutdown_executor() { executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true); }

const CycleTemplates& WorkerState::templates(BaseRunner& runner) {
  if (!templates_) templates_.emplace(runner);
  return *templates_;
}

CycleTemplates::CycleTemplates(BaseRunner& runner) : mask(credential_mask(runner.auth_helper())) {
  *opening.mutable_user_app_id() = runner.user_app_id();
  opening.set_runner_id(runner.runner_id);
  opening.set_runner_replica_id(runner.runner_replica_id);
  opening.set_nodepool_id(runner.nodepool_id);
  opening.set_compute_cluster_id(runner.compute_cluster_id);
  opening.mutable_status()->set_code(api::RUNNER_STREAM_START);
  opening.mutable_status()->set_description("Success");

  *output.mutable_user_app_id() = runner.user_app_id();
  output.set_runner_id(runner.runner_id);
  output.set_nodepool_id(runner.nodepool_id);
  output.set_compute_cluster_id(runner.compute_cluster_id);
  output.mutable_status()->set_code(api::SUCCESS);
  output.mutable_status()->set_description("Success");
}

// ----- the cycle -----

StreamCycle::StreamCycle(BaseRunner& runner, WorkerState& worker)
    : runner(runner), worker(worker), send_queue(std::make_shared<SendQueue>(runner.max_unsent_request_bytes())) {}

void StreamCycle::run() {
  auto& logger = *runner.logger;
  const CycleTemplates& templates = worker.templates(runner);
  brevanta::logging::clear_logger_context();
  orig_req_id = "runner-" + runtime::fast_uuid4_hex() + (worker.is_primary_thread ? "-p" : "");
  brevanta::logging::set_logger_context(orig_req_id, orig_req_id);
  brevanta::MetadataPairs grpc_metadata{{std::string(REQ_ID_METADATA_REQUEST_KEY), orig_req_id}};
  const auto& auth = runner.auth_helper().metadata();
  if (!auth.empty()) grpc_metadata.push_back(auth.front());
  HealthProbeRequestHandler::is_alive = true;
  // The thread id costs a system call: asked for only when the line is written.
  if (logger.is_enabled_for(brevanta::logging::Level::debug)) {
    logger.debug("Loop iteration: %d for thread %d", worker.c, thread_number());
  }

  loop_st = runner.clock().wall_now();
  item_id.reset();
  peek_iterator = nullptr;
  receive_grpc_stream = nullptr;
  current_stub_for_rpc = runner.stub.load();

  PostRunnerItemOutputsRequest opening = templates.opening;
  opening.mutable_status()->set_internal_details(worker.is_primary_thread ? runner._task_runner_item_ids() : "");
  send_queue->put(std::move(opening));

  if (!current_stub_for_rpc) throw runtime::RuntimeError("No API stub to open a work stream on");
  receive_grpc_stream = StreamCall::open(
      current_stub_for_rpc, send_queue,
      StreamCallOptions{.metadata = std::move(grpc_metadata),
                        .timeout = runner.work_loop_timing().request_stream_total_timeout,
                        .wait_for_ready = false,
                        .mask = templates.mask,
                        .end_grace = runner.work_loop_timing().call_end_grace,
                        .ending_calls = runner._ending_calls},
      runner.channel.load());
  runner._register_stream(receive_grpc_stream);
  const std::shared_ptr<StreamCall> call = receive_grpc_stream;

  // Owned by the cycle, so that the worker's interrupt handling can still
  // reach it (and cancel the call) after `run` has unwound.
  peek_stream = std::make_unique<UnbufferedStream<ResponseItem>>(receive_iterator(call, worker.c));
  UnbufferedStream<ResponseItem>& stream = *peek_stream;
  peek_iterator = &stream;

  std::optional<ResponseItem> first = stream.next();
  if (!first) return;
  if (first->is_end()) {
    logger.debug("The request ended before any item arrived; ending the stream cycle.");
    return;
  }
  api::MultiRunnerItemResponse& first_response = first->value();
  if (first_response.runner_items_size() > 1) {
    throw runtime::Error("More than one item is not supported currently. Please contact " + support_contact_address());
  }
  brevanta::logging::set_logger_context(runner.auth_helper().redact(first_response.status().req_id()), orig_req_id);
  // Only the item's id and method are kept here: the item itself (which may be
  // large) moves on to the dispatch uncopied.
  const std::string id = first_response.runner_items(0).id();
  const auto method = first_response.runner_items(0).processing_info().runner_method_type();
  // A predict item answers with one output, then the end (a task start has
  // several outputs).
  const bool single_output =
      method == api::UNARY_UNARY &&
      first_response.runner_items(0).request_case() != api::RunnerItem::kAutoAnnotationRequest;
  item_id = id;
  (void)_item_id_context().set(id);

  ItemDispatch dispatch(runner, worker.is_primary_thread);
  ResponseItems multi_runner_item_iterator = first_then_rest(std::move(*first), stream);
  OutputSequence runner_item_output_iterator;
  switch (method) {
    case api::UNARY_UNARY:
      runner_item_output_iterator = dispatch.predict_iterator(std::move(multi_runner_item_iterator));
      break;
    case api::UNARY_STREAMING:
      runner_item_output_iterator = dispatch.generate_iterator(std::move(multi_runner_item_iterator));
      break;
    case api::STREAMING_STREAMING:
      runner_item_output_iterator =
          stream_outputs(runner.runner_item_stream(dispatch.single_item_iterator(std::move(multi_runner_item_iterator))));
      break;
    default:
      runner_item_output_iterator = unknown_method(method);
      break;
  }

  logger.debug("Before stream iterator");
  const runtime::WallTime output_start = runner.clock().wall_now();
  const bool is_streaming = method == api::UNARY_STREAMING || method == api::STREAMING_STREAMING;
  PostRunnerItemOutputsRequest template_request;
  if (is_streaming) {
    template_request = templates.output;
    template_request.set_runner_item_id(id);
  }

  // Takes the remaining outputs unsent, then the call's remaining responses.
  auto drain = [&](const char* outputs_text, const char* requests_text) {
    logger.debug(outputs_text);
    try {
      while (runner_item_output_iterator.next()) {
      }
    } catch (const runtime::Interrupt&) {
      throw;
    } catch (...) {
      logger.log(brevanta::logging::Level::debug, {.exc_info = true}, "Exception while draining output stream");
    }
    logger.debug(requests_text);
    drain_call(runner, *call);
  };

  // The platform ended or cancelled the call before the item was answered,
  // or sent a response that cannot be decoded: nobody cancelled the item,
  // but its call cannot carry the answer any more.
  auto abort_item = [&] {
    if (EXTRA_LOGS) logger.debug("Protocol is done, stopping the stream loop.");
    if (call->ended_by_undecodable_response()) {
      logger.warning("%s", "Item " + runner.auth_helper().redact(id) +
                               " cannot be answered any more: the platform sent a response on its call that could not "
                               "be decoded; aborting the item.");
    }
    if (!id.empty()) _trigger_abort(runner, id);
    drain("Draining remaining output items from stream after abort", "Draining remaining request items after abort");
  };

  // The platform cancelled the item (its id is among the recently aborted).
  auto cancel_aborted_item = [&] {
    logger.debug("%s", "Item " + runner.auth_helper().redact(id) +
                           " found in recently aborted IDs, cancelling result stream");
    call->cancel();
    drain("Draining remaining output items from stream after abort detection",
          "Draining remaining request items after abort detection");
  };

  std::int64_t stream_chunk_count = 0;
  // An element taken from the outputs before its turn (an empty one: the
  // outputs had ended).
  std::optional<std::optional<QueueItem<RunnerItemOutput>>> taken_ahead;
  for (;;) {
    // The model is asked for its next output only while the call keeps up
    // with the earlier ones: a platform that takes nothing must not make the
    // runner hold more and more of them.
    const SendRoom room = wait_for_send_room(runner, *send_queue, *call, id);
    if (room == SendRoom::kStopping) {
      // The platform takes nothing and the runner stops: the item cannot be
      // answered. Ending its call tells the platform so.
      logger.debug("Runner is stopping while the platform takes no outputs; ending the stream.");
      call->cancel();
      break;
    }
    if (room == SendRoom::kCallEnded) {
      abort_item();
      break;
    }
    if (room == SendRoom::kAborted) {
      cancel_aborted_item();
      break;
    }
    // The model may work long for its next output: a queued output must
    // reach the platform meanwhile. (After a predict item's one output, only
    // its end follows, and the worker then waits for the writes itself.)
    if (!taken_ahead && !(single_output && stream_chunk_count > 0)) call->keep_writing_while_away();
    std::optional<QueueItem<RunnerItemOutput>> result =
        taken_ahead ? std::move(*std::exchange(taken_ahead, std::nullopt)) : runner_item_output_iterator.next();
    if (!result) break;
    ++stream_chunk_count;
    const bool should_check_status = !is_streaming || stream_chunk_count % _STREAM_ABORT_CHECK_INTERVAL == 0;
    // The end of the outputs is not checked: a platform that ended the call
    // after the item's last output has an answered item, not an aborted one.
    if (should_check_status && !result->is_end() && (call->done() || call->cancelled())) {
      abort_item();
      break;
    }
    if (EXTRA_LOGS) {
      logger.debug("Posting result for item %s %s", runner.auth_helper().redact(id),
                   result->is_end() ? std::string("END_OF_QUEUE")
                                    : log_safe_short_text(result->value()));
    }
    if (result->is_end()) {
      if (EXTRA_LOGS) logger.debug("result was END_OF_QUEUE, breaking out of loop.");
      send_queue->put(END_OF_QUEUE);
      break;
    }
    if (is_streaming) {
      PostRunnerItemOutputsRequest request = template_request;
      *request.add_runner_item_outputs() = std::move(result->value());
      send_queue->put(std::move(request));
    } else {
      RunnerItemOutput* output = runner._truncate_runner_item_output(result->value()).first;
      PostRunnerItemOutputsRequest request = templates.output;
      request.set_runner_item_id(id);
      *request.add_runner_item_outputs() = std::move(*output);
      // A small output that the end follows goes out with the end: one write
      // that also closes the request side.
      if (single_output && request.ByteSizeLong() < runner.max_unsent_request_bytes()) {
        taken_ahead = runner_item_output_iterator.next();
        if (*taken_ahead && (*taken_ahead)->is_end() && (id.empty() || !_is_recently_aborted(id))) {
          if (EXTRA_LOGS) {
            logger.debug("Posting result for item %s %s", runner.auth_helper().redact(id), std::string("END_OF_QUEUE"));
            logger.debug("result was END_OF_QUEUE, breaking out of loop.");
          }
          send_queue->put_last(std::move(request));
          break;
        }
      }
      send_queue->put(std::move(request));
    }
    if (!id.empty() && should_check_status && _is_recently_aborted(id)) {
      cancel_aborted_item();
      break;
    }
  }
  if (logger.is_enabled_for(brevanta::logging::Level::debug)) {
    logger.debug("Duration of stream iterator %f", seconds_since(runner.clock(), output_start));
  }
}

}  // namespace brevanta_protocol::detail
