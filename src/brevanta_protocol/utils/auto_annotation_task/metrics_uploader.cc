/*
 * Runs one background thread that, every upload interval, pops the collector's window, logs it at
 * debug level and posts it as one PostRunnerReplicaTaskMetrics request with a deadline. The
 * uploader and its thread share State through a shared_ptr. The thread starts at most once and
 * never after stop. Stop sets the event, after which the loop makes one last upload and sets done.
 * The destructor stops the uploader if needed, then cancels any call still in flight.
 */
#include "brevanta_protocol/utils/auto_annotation_task/metrics_uploader.h"

#include <google/protobuf/text_format.h>

#include <utility>

#include "brevanta/api/service.pb.h"
#include "brevanta/api/status.pb.h"
#include "brevanta_protocol/utils/auto_annotation_task/interval_floor.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

namespace api = brevanta::api;
using brevanta::logging::Level;
using brevanta::logging::LoggerLike;
using brevanta::logging::LogOptions;

namespace {

// "name=value" items of the debug line, "N/A" items left out.
std::string debug_items(const TaskMetrics& window) {
  // Goes through the attribute list in its order. A name ending in _str loses that suffix, so an
  // attribute foo_str prints as foo=value, and the items are joined by a comma and a blank.
  std::string out;
  for (std::string_view name : METRICS_DESIRED_ATTRS) {
    std::string value = window.attr_text(name);
    if (value == "N/A") continue;
    if (name.ends_with("_str")) name.remove_suffix(4);
    if (!out.empty()) out += ", ";
    out.append(name);
    out += '=';
    out += value;
  }
  return out;
}

// Optional times and statistics are set only when the window has them, so a missing one stays
// absent from the message instead of being sent as zero.
api::RunnerReplicaTaskMetrics to_message(const std::string& task_id, const TaskMetrics& w) {
  api::RunnerReplicaTaskMetrics m;
  m.set_task_id(task_id);
  if (auto v = w.start_time_proto()) *m.mutable_start_time() = *v;
  if (auto v = w.end_time_proto()) *m.mutable_end_time() = *v;
  if (auto v = w.start_frame_time_proto()) *m.mutable_start_frame_time() = *v;
  if (auto v = w.end_frame_time_proto()) *m.mutable_end_frame_time() = *v;
  m.set_frames_processed(static_cast<std::uint64_t>(w.frames_processed));
  m.set_frames_dropped(static_cast<std::uint64_t>(w.frames_dropped));
  m.set_frames_skipped(static_cast<std::uint64_t>(w.frames_skipped));
  m.set_annotations_uploaded(static_cast<std::uint64_t>(w.annotations_uploaded));
  // The platform learns of discarded annotations only as failed ones.
  m.set_annotations_failed(static_cast<std::uint64_t>(w.annotations_failed + w.annotations_dropped));
  if (auto v = w.avg_upload_latency_proto()) *m.mutable_avg_upload_latency() = *v;
  if (auto v = w.max_upload_latency_proto()) *m.mutable_max_upload_latency() = *v;
  if (auto v = w.last_upload_latency_proto()) *m.mutable_last_upload_latency() = *v;
  if (auto v = w.avg_stream_delay_proto()) *m.mutable_avg_stream_delay() = *v;
  if (auto v = w.max_stream_delay_proto()) *m.mutable_max_stream_delay() = *v;
  if (auto v = w.last_stream_delay_proto()) *m.mutable_last_stream_delay() = *v;
  m.set_upload_queue_size(static_cast<std::uint64_t>(w.upload_queue_size));
  m.set_current_frame_drop_chance(w.current_frame_drop_chance);
  return m;
}

}  // namespace

struct MetricsUploader::State {
  State(MetricsCollector& mc, const brevanta::BaseClient& client, std::string task_id, LoggerLike& logger)
      : _mc(mc), _client(client), _task_id(std::move(task_id)), _logger(logger) {}

  MetricsCollector& _mc;
  const brevanta::BaseClient& _client;
  const std::string _task_id;
  LoggerLike& _logger;
  runtime::Duration _upload_interval{0};
  runtime::Duration call_timeout{0};
  StopWaiter wait_for_stop;
  runtime::Event _stop_event;
  runtime::Event done;  // set when the thread's loop has ended

  std::mutex call_mu;
  grpc::ClientContext* call = nullptr;  // guarded by call_mu; the call in flight
  bool abandoned = false;               // guarded by call_mu; no more calls

  void _upload_loop() {
    for (;;) {
      // The stop flag is read after the wait, so a stop that ends the wait early still gets one
      // upload of the window gathered so far before the loop ends.
      wait_for_stop(_stop_event, _upload_interval);
      const bool stopping = _stop_event.is_set();
      try {
        _upload_metrics();
      } catch (...) {
        _logger.exception("Failed to upload task metrics");
      }
      if (stopping) break;
    }
    // stop(wait) waits on this event with a timeout rather than joining at once.
    done.set();
  }

  void _upload_metrics() {
    // The window is taken out before sending, so a pass that fails does not send its counts again
    // later.
    const TaskMetrics window = _mc.pop();
    const LogOptions at_window_end{.frame_time = window.end_frame_time};
    if (_logger.is_enabled_for(Level::debug)) {
      _logger.log(Level::debug, at_window_end, "task metrics: %s", debug_items(window));
    }
    api::PostRunnerReplicaTaskMetricsRequest request;
    *request.mutable_user_app_id() = _client.user_app_id();
    *request.add_runner_replica_task_metrics() = to_message(_task_id, window);

    std::unique_ptr<grpc::ClientContext> context = _client.call_context();
    context->set_deadline(std::chrono::system_clock::now() + call_timeout);
    {
      // Registering the context under call_mu pairs with abandon: either abandon sees this call
      // and cancels it, or this pass sees abandoned and throws before calling.
      std::lock_guard lock(call_mu);
      if (abandoned) throw runtime::RuntimeError("the uploader is being destroyed; the window is not sent");
      call = context.get();
    }
    api::PostRunnerReplicaTaskMetricsResponse response;
    const grpc::Status status = _client.stub()->PostRunnerReplicaTaskMetrics(context.get(), request, &response);
    {
      std::lock_guard lock(call_mu);
      // Cleared before the context is destroyed at the end of the method, so abandon never cancels
      // a freed context.
      call = nullptr;
    }
    // A transport failure is thrown to the loop, which logs it; its message goes through the
    // client's redaction first.
    if (!status.ok()) {
      throw runtime::Error("PostRunnerReplicaTaskMetrics failed with gRPC status " +
                           std::to_string(static_cast<int>(status.error_code())) + ": " +
                           _client.auth_helper().redact(status.error_message()));
    }
    // A call that reached the platform but got a non-success status is only a warning, with the
    // status printed in protobuf text format and redacted.
    if (response.status().code() != api::SUCCESS) {
      std::string text;
      google::protobuf::TextFormat::PrintToString(response.status(), &text);
      _logger.log(Level::warning, at_window_end, "Failed to upload task metrics: %s",
                  _client.auth_helper().redact(std::move(text)));
    }
  }

  // Cancels the call in flight and refuses later ones.
  void abandon() {
    std::lock_guard lock(call_mu);
    abandoned = true;
    // Cancelling makes the blocking stub call return early with a cancelled status, unless it has
    // already finished.
    if (call != nullptr) call->TryCancel();
  }
};

MetricsUploader::MetricsUploader(MetricsCollector& metrics_collector, const brevanta::BaseClient& client,
                                 std::string input_id, std::string task_id, std::string model_version_id,
                                 runtime::Duration upload_interval, LoggerLike& logger)
    : MetricsUploader(metrics_collector, client, std::move(input_id), std::move(task_id),
                      std::move(model_version_id), upload_interval, logger, Options{}) {}

MetricsUploader::MetricsUploader(MetricsCollector& metrics_collector, const brevanta::BaseClient& client,
                                 std::string input_id, std::string task_id, std::string model_version_id,
                                 runtime::Duration upload_interval, LoggerLike& logger, Options options)
    : _input_id(std::move(input_id)),
      _task_id(std::move(task_id)),
      _model_version_id(std::move(model_version_id)),
      state_(std::make_shared<State>(metrics_collector, client, _task_id, logger)) {
  state_->_upload_interval = floor_interval(upload_interval, kMinUploadInterval, "upload_interval", logger);
  state_->call_timeout = options.call_timeout;
  state_->wait_for_stop = options.waiter ? std::move(options.waiter)
                                         : [](const runtime::Event& event, runtime::Duration timeout) {
                                             return event.wait(timeout);
                                           };
}

MetricsUploader::~MetricsUploader() {
  bool was_stopped = false;
  {
    std::lock_guard lock(thread_mu_);
    was_stopped = stopped_;
  }
  // An owner that stopped the uploader already chose how long to wait.
  if (!was_stopped) stop(true);
  // This runs after stop's wait, so a call still hanging when that wait ends is cancelled, and no
  // later pass can start a new one.
  state_->abandon();
  std::lock_guard lock(thread_mu_);
  _thread = runtime::NamedThread();
}

runtime::Duration MetricsUploader::upload_interval() const { return state_->_upload_interval; }

void MetricsUploader::start() {
  {
    std::lock_guard lock(thread_mu_);
    // start launches at most one thread per uploader. A second call while it runs does nothing,
    // and a call after stop only logs at debug level.
    if (!stopped_) {
      if (!started_) {
        _thread = runtime::NamedThread(kThreadName, [state = state_] { state->_upload_loop(); });
        started_ = true;
      }
      return;
    }
  }
  state_->_logger.debug("Metrics uploader of task %s was stopped; not starting it again", _task_id);
}

void MetricsUploader::stop(bool wait, runtime::Duration timeout) {
  bool joinable = false;
  {
    std::lock_guard lock(thread_mu_);
    // stopped_ and the event are set under thread_mu_, so a start that races with stop cannot
    // launch a thread afterwards.
    stopped_ = true;
    state_->_stop_event.set();
    joinable = started_ && _thread.joinable();
  }
  if (!wait || !joinable) return;
  // On timeout the thread is left running and is not joined.
  if (!state_->done.wait(timeout)) return;
  std::lock_guard lock(thread_mu_);
  // A stop made on the upload thread itself skips the join, since a thread cannot join itself.
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

}  // namespace brevanta_protocol
