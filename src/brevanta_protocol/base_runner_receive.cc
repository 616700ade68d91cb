// The receive path of a work stream: turns the call's responses into the work
// the stream cycle consumes, and the platform's status codes into retries,
// back-offs and the end of the cycle.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/stream_cycle.h"

namespace brevanta_protocol::detail {

namespace {

namespace api = brevanta::api;

// kEnd finishes the generator, kYield hands the response to the cycle, and kYieldEnd hands over
// END_OF_QUEUE. The generator keeps reading after either yield if it is resumed.
enum class Outcome { kEnd, kYield, kYieldEnd };

}  // namespace

// A generator of one call's responses. Each turn reads one response and classifies it, and the
// whole turn runs inside an immediately invoked lambda so that `return` can end the turn early.
// The outcome and any error are then acted on outside the handlers, because `co_yield` cannot
// appear inside a catch handler. The second parameter is unused.
ResponseItems StreamCycle::receive_iterator(std::shared_ptr<StreamCall> call, std::int64_t /*c*/) {
  const WorkLoopTiming& timing = runner.work_loop_timing();
  const std::int64_t between_requests = timing_constants().TIME_BETWEEN_STREAM_REQUESTS;
  // `st` is the time of the previous message. On the first read, `w` stays 0, and the running
  // check and gap rule apply only after a yield has been resumed.
  runtime::WallTime st = runner.clock().wall_now();
  std::int64_t w = 0;
  bool resumed = false;
  for (;;) {
    Outcome outcome = Outcome::kEnd;
    std::optional<api::MultiRunnerItemResponse> response;
    std::exception_ptr error;
    try {
      try {
        [&] {
          if (resumed) {
            ++w;
            // The call ended between turns. Outside a stop, the request side is closed and the
            // worker backs off before the generator ends.
            if (!call->running()) {
              if (runner.is_stop) {
                runner.logger->debug("The work stream ended during the runner's stop.");
                return;
              }
              runner.logger->error(
                  "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
              send_queue->put(END_OF_QUEUE);
              runner._wait_unless_stopped(timing.time_before_retry);
              return;
            }
          }
          // The first read waits the per-message timeout. Later reads wait at least
          // TIME_BETWEEN_STREAM_REQUESTS + 5. For example, with a 20 s per-message timeout and 30
          // s between requests, the first read waits 20 s and later reads wait 35 s.
          const double timeout =
              w > 0 ? std::max(worker.per_message_timeout, static_cast<double>(between_requests + 5))
                    : worker.per_message_timeout;
          if (EXTRA_LOGS) {
            runner.logger->debug("%s", fmt::format("Calling _get_next_with_timeout with timeout={}, w={}", timeout, w));
          }
          response = _get_next_with_timeout(call, timeout);
          // No response within the timeout: the call is cancelled and the generator ends.
          if (!response) {
            runner.logger->debug("No response");
            call->cancel();
            return;
          }
          const runtime::WallTime received = runner.clock().wall_now();
          const double duration_for_message = std::chrono::duration<double>(received - st).count();
          st = received;
          // The gap rule applies only to messages after the first. If the previous message arrived
          // 31 s ago and the limit is 30 s, the gap is too long. The resulting throw is caught
          // below and rethrown to the worker, which answers the item with a failure.
          if (w > 0 && duration_for_message > static_cast<double>(between_requests)) {
            runner.logger->error(
                "Time between messages is too long after first message: %f. Stopping the receive_iterator.",
                duration_for_message);
            throw RequestStreamUserTooSlow(fmt::format(
                "Timeout waiting for runner item after {} seconds. This could indicate the user is sending a request "
                "stream too slowly between chunks.",
                between_requests));
          }
          const RequestIds ids = check_for_metadata(call, worker.per_message_timeout);
          // The platform's request id is taken from the call's metadata only when the response
          // carries none.
          if (response->status().req_id().empty() && ids.first) {
            response->mutable_status()->set_req_id(*ids.first);
          }
          // Without an id (the metadata read failed during shutdown) the
          // context keeps the cycle's own tagging.
          if (ids.first) brevanta::logging::set_logger_context(runner.auth_helper().redact(*ids.first), orig_req_id);
          runner.logger->debug("receive_iterator loop %d", w);
          if (EXTRA_LOGS) {
            runner.logger->debug("Got multi_runner_item_response: %s",
                                 log_safe_short_text(*response));
          }

          const auto code = response->status().code();
          // The recently-aborted check comes before any status code. An aborted item is drained
          // rather than yielded, whatever status its response carries.
          if (response->runner_items_size() > 0 && !response->runner_items(0).id().empty() &&
              _is_recently_aborted(response->runner_items(0).id())) {
            runner.logger->debug("%s", "Item " + runner.auth_helper().redact(response->runner_items(0).id()) +
                                           " found in recently aborted IDs, cancelling request stream");
            runner.logger->debug("Draining remaining request items after abort detection");
            drain_call(runner, *call);
          } else if (code == api::RUNNER_NEEDS_RETRY) {
            runner.logger->debug("Signalled to retry. Starting a new request...");
            call->cancel();
          } else if (response->runner_items_size() == 1 &&
                     response->runner_items(0).processing_info().status().code() == api::RUNNER_ITEM_CANCELLED) {
            runner.logger->debug("Request was cancelled by user, stopping work. Starting a new request...");
            const std::string& id = response->runner_items(0).id();
            if (!id.empty()) _trigger_abort(runner, id);
            runner.logger->debug("Draining remaining request items after cancellation");
            drain_call(runner, *call);
          } else if (code == api::RUNNER_STREAM_END) {
            runner.logger->debug("Signalled the end of request from the client. Breaking out of loop...");
            outcome = Outcome::kYieldEnd;
          } else if (code == api::CONN_DOES_NOT_EXIST) {
            runner.logger->info("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                                log_safe_short_text(response->status()));
            call->cancel();
            runner._wait_unless_stopped(timing.time_to_wait_for_deletion);
          } else if (code != api::SUCCESS) {
            runner.logger->error(
                "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. Backing off "
                "then starting a new request...",
                log_safe_short_text(response->status()));
            call->cancel();
            runner._wait_unless_stopped(timing.time_before_retry);
          } else if (response->runner_items_size() == 0) {
            runner.logger->error("No work to do. Waiting then starting a new request...");
            call->cancel();
          } else {
            outcome = Outcome::kYield;
          }
        }();
      } catch (const StreamFinished&) {
        runner.logger->debug("gRPC stream finished cleanly. Exiting receive_iterator.");
        outcome = Outcome::kEnd;
      } catch (const RequestStreamTimeout&) {
        runner.logger->error("Receive stream timed out waiting for next message. Forcing retry.");
        call->cancel();
        throw;
      } catch (const runtime::RuntimeError&) {
        runner.logger->debug(
            "Receive stream executor was shutdown. This can happen during graceful shutdown. Exiting "
            "receive_iterator.");
        outcome = Outcome::kEnd;
      }
    } catch (const RequestStreamUserTooSlow&) {
      error = std::current_exception();
    } catch (const GrpcCallError& call_error) {
      // The exception is still rethrown, and the worker treats a cancellation during a stop as the
      // end of the worker.
      if (runner.is_stop && call_error.code() == grpc::StatusCode::CANCELLED) {
        // The stop cancelled the call: the normal end of a worker.
        runner.logger->debug("The work stream was cancelled by the runner's stop.");
      } else {
        runner.logger->exception("gRPC error in receive_iterator");
      }
      error = std::current_exception();
    } catch (const runtime::Interrupt&) {
      error = std::current_exception();
    } catch (const std::exception&) {
      runner.logger->exception("Exception in receive_iterator");
      error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);

    switch (outcome) {
      case Outcome::kEnd:
        co_return;
      case Outcome::kYield:
        co_yield ResponseItem(std::move(*response));
        break;
      case Outcome::kYieldEnd:
        co_yield ResponseItem(END_OF_QUEUE);
        break;
    }
    // Set only after a yield has been resumed, so the next turn counts the message and checks that
    // the call still runs.
    resumed = true;
  }
}

// Consumes the call's remaining responses so the platform can end it, for at most
// abort_drain_grace. Any error other than an interrupt is only logged, so a drain never fails the
// item or the cycle.
void drain_call(BaseRunner& runner, StreamCall& call) {
  const runtime::Duration grace = runner.work_loop_timing().abort_drain_grace;
  // The deadline is measured on the steady clock, not on the runner's clock.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  try {
    for (;;) {
      std::optional<api::MultiRunnerItemResponse> response;
      // `try_next` returns true when it produces a result without waiting; an empty response then
      // means the call has ended.
      if (call.try_next(response)) {
        if (!response) return;
        continue;
      }
      // The remaining time bounds the wait. For example, with a 2 s grace and 1.5 s already spent,
      // the next wait lasts at most 0.5 s.
      const auto left = std::chrono::duration_cast<runtime::Duration>(deadline - std::chrono::steady_clock::now());
      if (left <= runtime::Duration::zero()) {
        runner.logger->debug("The platform did not end the call within %.1f s of the drain; cancelling it.",
                             runtime::to_seconds(grace));
        call.cancel();
        return;
      }
      call.wait_response(left);
    }
  } catch (const runtime::Interrupt&) {
    // An interrupt must still reach the worker's interrupt handling.
    throw;
  } catch (...) {
    runner.logger->log(brevanta::logging::Level::debug, {.exc_info = true}, "Exception while draining request stream");
  }
}

}  // namespace brevanta_protocol::detail
