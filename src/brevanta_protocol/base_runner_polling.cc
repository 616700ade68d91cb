// The polling workers: how many run and where, the failure handlers around
// every stream cycle, the connection-error exit rule and the clean-up.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/ending_calls.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/item_dispatch.h"
#include "brevanta_protocol/stream_cycle.h"
#include "runtime/host_format.h"

namespace brevanta_protocol {

namespace {

namespace api = brevanta::api;
using detail::StreamCycle;
using detail::WorkerState;

// The OS thread id, as the log line's own prefix shows it.
long thread_number() { return static_cast<long>(::gettid()); }

// The error's trace as the failure output carries it: the chain of errors,
// innermost cause first, each as "<kind>: <message>", ending with a line feed.
void append_trace(std::string& out, const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    append_trace(out, cause);
    out += "\nThe above exception was the direct cause of the following exception:\n\n";
  } catch (...) {
  }
  out += std::string(runtime::error_kind(error)) + ": " + error.what() + "\n";
}

std::string format_trace(const std::exception& error) {
  std::string out;
  append_trace(out, error);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_recoverable(grpc::StatusCode code) {
  return code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// Blocks until `call` has handed every request of its cycle over to gRPC (or
// stopped writing), or `is_stop` is set. A worker takes no new item before
// then: otherwise a model faster than the platform's reading would pile up
// one pending output per cycle (a large output costs its size twice: the
// message and its serialised form). Short slices notice a stop at once; the
// call's deadline bounds the whole wait.
void await_requests_written(StreamCall& call, const std::atomic<bool>& is_stop) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (!is_stop && !call.wait_writes_finished(kSlice)) {
  }
}

// Then gives the platform `linger` to end `call`, driving it on the worker's
// own thread, as a hand-written client reads to the end and finishes: the
// platform normally ends the call at once, and then no other thread has to
// finish it. A call still open afterwards is finished in the background once
// the worker drops it.
void await_call_end(StreamCall& call, const std::atomic<bool>& is_stop, runtime::Duration linger) {
  if (!is_stop && linger > runtime::Duration::zero()) (void)call.wait_over(linger);
}

// The shortest decimal form of a number of seconds ("0.02", "1.0").
std::string seconds_text(runtime::Duration d) { return runtime::float_repr(runtime::to_seconds(d)); }

}  // namespace

// ----- stop-aware waits -----

void BaseRunner::_set_stop_flag() {
  is_stop = true;
  _stop_event.set();
  // A worker waiting for input permits gives its item up: the permits may be
  // held by a worker whose model is the one calling `stop`, which then waits
  // for every other worker.
  if (input_semaphore) input_semaphore->cancel_waits();
  // A worker waiting for answered calls to end takes no new work either.
  _ending_calls->wake_waiters();
}

bool BaseRunner::_wait_unless_stopped(runtime::Duration d) {
  if (is_stop) return true;
  if (sleeper_injected_) {
    sleeper_->sleep_for(d);
  } else {
    _stop_event.wait_interruptible(d);
  }
  return is_stop.load();
}

void BaseRunner::_cancel_active_streams() {
  std::vector<std::shared_ptr<CancellableCall>> calls;
  {
    std::lock_guard lock(_active_streams_lock);
    calls.assign(_active_streams.begin(), _active_streams.end());
  }
  for (const auto& call : calls) call->cancel();
}

void BaseRunner::_await_ending_calls() {
  const std::size_t ending = _ending_calls->size();
  if (ending == 0) return;
  const runtime::Duration grace = work_loop_timing_.stop_call_end_grace;
  logger->debug("Waiting up to %.1f s for the platform to end %d answered calls.", runtime::to_seconds(grace), ending);
  if (_ending_calls->wait_until_empty(grace)) return;
  logger->warning("The platform did not end %d calls within %.1f s of the stop; cancelling them.",
                  _ending_calls->size(), runtime::to_seconds(grace));
  _ending_calls->cancel_all();
}

// ----- the workers -----

void BaseRunner::_long_poll_loop() {
  ensure_library_loaded();
  logger->info("Starting %d threads...", num_parallel_polls);
  {
    std::lock_guard lock(_worker_error_lock);
    _worker_error = nullptr;
  }
  // The first error that escapes a worker stops the whole runner, so that no
  // other worker (nor the control connection) is left running unobserved.
  auto run_worker = [this](bool is_primary_thread) {
    try {
      _single_thread_loop(is_primary_thread);
    } catch (...) {
      {
        std::lock_guard lock(_worker_error_lock);
        if (!_worker_error) _worker_error = std::current_exception();
      }
      _set_stop_flag();
      _cancel_active_streams();
      throw;
    }
  };
  try {
    if (num_parallel_polls == 1) {
      run_worker(true);
      _await_ending_calls();
      return;
    }
    auto workers = std::make_shared<runtime::ThreadPoolExecutor>(static_cast<int>(num_parallel_polls), "polling");
    pool.store(workers);
    logger->debug("Primary thread index: %d", 0);
    std::vector<runtime::Future<void>> futures;
    std::exception_ptr submit_error;
    for (std::int64_t i = 0; i < num_parallel_polls; ++i) {
      try {
        futures.push_back(workers->submit(run_worker, i == 0));
      } catch (const runtime::Interrupt&) {
        throw;
      } catch (...) {
        // A pool shut down by a concurrent stop: the workers already started
        // are awaited below before the error leaves. A stop that was asked
        // for (the flag is set before the pool is shut down) is a normal end.
        if (!is_stop) submit_error = std::current_exception();
        _set_stop_flag();
        _cancel_active_streams();
        break;
      }
      logger->debug("%s", "Sleeping for " + seconds_text(work_loop_timing_.time_delay_between_thread_starts) +
                              " second before starting thread " + std::to_string(i + 1));
      _wait_unless_stopped(work_loop_timing_.time_delay_between_thread_starts);
    }
    for (const auto& future : futures) {
      future.wait();
      logger->debug("%s", std::string("None"));
    }
    workers->shutdown(/*wait=*/true);
    _await_ending_calls();
    std::exception_ptr first;
    {
      std::lock_guard lock(_worker_error_lock);
      first = _worker_error;
    }
    if (first) std::rethrow_exception(first);
    if (submit_error) std::rethrow_exception(submit_error);
  } catch (const runtime::Interrupt&) {
    _exit_on_interrupt();
  }
}

namespace {

// What a cycle's failure handlers decided.
enum class AfterCycle { kNext, kEndWorker };

}  // namespace

void BaseRunner::_single_thread_loop(bool is_primary_thread) {
  WorkerState worker(is_primary_thread);
  const WorkLoopTiming& timing = work_loop_timing_;

  // Takes no new work while the bound of calls let go and not yet ended by
  // the platform is reached: a platform that never ends its calls slows the
  // runner down rather than growing its memory or losing answers. Returns
  // false when the stop came first. Every worker waits at every turn while
  // the platform ends nothing: its warning is one line per interval, with
  // the count of the waits it stands for.
  auto wait_for_call_room = [&] {
    if (_ending_calls->size() < _ending_calls->bound()) return true;
    LogThrottle& lines = _ending_calls->wait_lines();
    auto log = [&](const LogThrottle::Report& report) {
      if (report) logger->warning("%s", report.line());
    };
    log(lines.event(brevanta::logging::LoggerLike::format_message(
        "%d answered calls wait for the platform to end them; taking new work once one has ended.",
        _ending_calls->size())));
    // The stop wakes the wait; the slice only bounds it.
    const bool room = _ending_calls->wait_for_room([this] { return is_stop.load(); }, std::chrono::seconds(1));
    log(lines.take_due());
    return room;
  };

  // Failure output of handlers 5 and 6: answers the cycle's item. The
  // error's text leaves the process: model code may quote a credential in it
  // (an upstream error), so it is masked as a log line is.
  auto send_failure = [&](StreamCycle& cycle, const std::exception& error, const std::string& description) {
    using brevanta::logging::mask_log_secrets;
    api::Status status;
    status.set_code(api::RUNNER_PROCESSING_FAILED);
    status.set_description(description);
    status.set_details(mask_log_secrets(error.what()));
    for (auto& line : split_lines(mask_log_secrets(format_trace(error)))) status.add_stack_trace(std::move(line));
    status.set_internal_details(mask_log_secrets(error.what()));
    api::RunnerItemOutput output = get_runner_item_output_for_status(status);
    api::PostRunnerItemOutputsRequest request;
    *request.mutable_user_app_id() = user_app_id();
    request.set_runner_id(runner_id);
    request.set_nodepool_id(nodepool_id);
    request.set_compute_cluster_id(compute_cluster_id);
    request.set_runner_item_id(cycle.item_id.value_or(""));
    *request.mutable_status() = std::move(status);
    *request.add_runner_item_outputs() = std::move(output);
    cycle.send_queue->put(std::move(request));
  };

  auto reconnect = [&](StreamCycle& cycle) {
    if (is_stop) return;  // a stopping runner opens no new channel
    _update_stub(cycle.current_stub_for_rpc);
    _wait_unless_stopped(timing.time_before_retry);
  };

  auto run_cycle = [&](StreamCycle& cycle) -> AfterCycle {
    try {
      cycle.run();
    } catch (const runtime::Interrupt&) {
      logger->info("Worker thread interrupted, exiting.");
      if (cycle.peek_iterator != nullptr) {
        if (cycle.receive_grpc_stream) cycle.receive_grpc_stream->cancel();
        cycle.peek_iterator->stop();
      }
      worker.shutdown_executor();
      // During a stop (which may wait long for tasks) a Ctrl-C force-stops
      // the runner, as with several workers.
      if (is_stop) throw;
      logger->exception("Worker thread interrupted");
      return AfterCycle::kEndWorker;
    } catch (const runtime::InvalidArgumentError& error) {
      if (format_trace(error).find(kChannelClosedText) != std::string::npos) {
        logger->log(brevanta::logging::Level::warning, {.exc_info = true},
                    "ValueError. This is a recoverable connection error.");
        reconnect(cycle);
      } else {
        // A model that refuses one bad input answers it and goes on.
        logger->exception("Failed to process with runner");
        send_failure(cycle, error, "Failed to process with runner");
      }
    } catch (const AcquireCancelled&) {
      // The stop came while the item waited for input permits: the item is
      // given up unanswered, as a cancelled one, and its call is cancelled.
      logger->debug("The runner stopped while the item waited for input permits; giving the item up.");
      if (cycle.receive_grpc_stream) cycle.receive_grpc_stream->cancel();
      return AfterCycle::kEndWorker;
    } catch (const TaskNotStartedWhileStopping&) {
      // The runner stopped before the item's task started (logged by the
      // dispatch): given up unanswered in the same way.
      if (cycle.receive_grpc_stream) cycle.receive_grpc_stream->cancel();
      return AfterCycle::kEndWorker;
    } catch (const TaskStartStopped& stopped) {
      // A stop (its signal, perhaps not yet seen by the runner) ended the
      // start of the item's task: the item is not started, and no failure.
      // Ending its call tells the platform; the loop's top sees the stop.
      logger->debug("%s; the auto-annotation item is not started.", std::string(stopped.what()));
      if (cycle.receive_grpc_stream) cycle.receive_grpc_stream->cancel();
      return AfterCycle::kNext;
    } catch (const GrpcCallError& error) {
      if (is_stop && error.code() == grpc::StatusCode::CANCELLED) {
        // The stop cancelled the call (logged by the receive path).
        return AfterCycle::kEndWorker;
      }
      if (!is_recoverable(error.code())) {
        logger->exception("Encountered a non-recoverable gRPC error");
        throw;
      }
      logger->info("Encountered a recoverable gRPC error: %s. Reconnecting...", std::string(error.code_name()));
      {
        std::lock_guard lock(_error_lock);
        ++_conn_error_count;
        if (_conn_error_count > MAX_CONN_ERRORS &&
            clock_->wall_now() - _last_successful_conn_time > std::chrono::seconds(max_conn_error_interval_sec)) {
          logger->fatal("%s", "Exceeded max consecutive errors in the last " +
                                  std::to_string(max_conn_error_interval_sec) + " seconds. Exiting.");
          std::_Exit(1);
        }
      }
      reconnect(cycle);
    } catch (const RequestStreamTimeout&) {
      reconnect(cycle);
    } catch (const RequestStreamEmpty& error) {
      send_failure(cycle, error,
                   "Receive queue in runner timed out waiting on a request from customer. Please send requests "
                   "faster to the API.");
    } catch (const RequestStreamUserTooSlow& error) {
      send_failure(cycle, error,
                   "Receive queue in runner timed out waiting on a request from customer. Please send requests "
                   "faster to the API.");
    } catch (const std::exception& error) {
      logger->exception("Failed to process with runner");
      send_failure(cycle, error, "Failed to process with runner");
    }
    return AfterCycle::kNext;
  };

  for (;;) {
    if (is_stop) return;
    if (!is_primary_thread && !check_admission()) {
      logger->debug("Model busy. Thread %d sleeping for admission control backoff %d seconds", thread_number(),
                    std::chrono::duration_cast<std::chrono::seconds>(admission_control_backoff()).count());
      _wait_unless_stopped(admission_control_backoff());
      continue;
    }
    if (!stub.load()) {
      // Without a stub no call can be opened: refresh first, and pause so
      // that a refresh that keeps failing does not spin.
      _update_stub();
      _wait_unless_stopped(timing.time_before_retry);
      continue;
    }
    if (!wait_for_call_room()) continue;  // the stop flag ends the worker at the top

    StreamCycle cycle(*this, worker);
    AfterCycle after = AfterCycle::kNext;
    std::exception_ptr escaped;
    try {
      after = run_cycle(cycle);
    } catch (...) {
      escaped = std::current_exception();
    }
    // Clean-up, however the cycle ended.
    if (cycle.receive_grpc_stream) {
      _unregister_stream(cycle.receive_grpc_stream);
      cycle.receive_grpc_stream->release();
    }
    cycle.send_queue->put(END_OF_QUEUE);
    (void)_item_id_context().set(std::nullopt);
    // Its arguments cost a system call and a clock read: made only when the line is written.
    if (cycle.loop_st && logger->is_enabled_for(brevanta::logging::Level::debug)) {
      logger->debug("Loop iteration: %s for thread %d completed in %f seconds.", std::to_string(worker.c),
                    thread_number(), detail::seconds_since(*clock_, *cycle.loop_st));
    }
    if (escaped) std::rethrow_exception(escaped);
    if (after == AfterCycle::kEndWorker) return;
    if (cycle.receive_grpc_stream) {
      await_requests_written(*cycle.receive_grpc_stream, is_stop);
      await_call_end(*cycle.receive_grpc_stream, is_stop, work_loop_timing().call_end_linger);
    }
    ++worker.c;
  }
}

}  // namespace brevanta_protocol
