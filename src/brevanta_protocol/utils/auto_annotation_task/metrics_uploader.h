// Reports an auto-annotation task's metrics to the platform at a fixed interval.
//
// `MetricsUploader` runs one background thread ("metrics-upload") that, every
// `upload_interval`, takes one window from the task's `MetricsCollector`,
// writes it as one debug line ("task metrics: frames_processed=..., ...",
// items of METRICS_DESIRED_ATTRS that are not "N/A") and sends it as one
// `RunnerReplicaTaskMetrics` in a unary `PostRunnerReplicaTaskMetrics` call
// through the task's client (its auth metadata, and a deadline of
// `call_timeout`). When stopped it makes one final attempt and ends, so every
// run makes at least one attempt.
//
// Failures: any failure of an attempt (reading the window, building the
// messages, the call failing or timing out) is logged at error level as
// "Failed to upload task metrics" with its details (credentials masked);
// a response whose status is not SUCCESS gives the warning "Failed to upload
// task metrics: <status text>". The window is then lost; the next attempt
// comes one interval later. Nothing escapes the thread.
//
// Lifecycle: `start` once; once `stop` was called a later `start` does
// nothing (a debug line says so), so the owner's stop ends uploads for good.
// An interval of zero or less becomes `kMinUploadInterval` (with a warning).
//
// Threads: `start` and `stop` may be called from any thread, `stop` also on
// the upload thread's behalf from any thread that stops the task. The upload
// thread holds no lock of its own while it calls the platform; `pop()` takes
// the collector's lock for a moment.
//
// Ownership: borrows the collector, the client and the logger, which must
// outlive the uploader. The destructor of an uploader not stopped yet stops
// it and waits for the final attempt up to the default stop time-out; then it
// cancels a call still in flight (a later attempt is not made) and joins the
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "brevanta/client/base.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/auto_annotation_task/metrics_collector.h"
#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/named_thread.h"

namespace brevanta_protocol {

class MetricsUploader {
 public:
  static constexpr runtime::Duration kMinUploadInterval = std::chrono::seconds(1);
  static constexpr runtime::Duration kDefaultStopTimeout = std::chrono::seconds(10);
  static constexpr runtime::Duration kDefaultCallTimeout = std::chrono::seconds(30);
  static constexpr const char* kThreadName = "metrics-upload";

  // How the upload thread waits on its stop event between attempts: blocks
  // until `stop_event` is set or `timeout` has passed and returns whether it
  // is set. The default waits in real time; tests drive it by hand.
  using StopWaiter = std::function<bool(const runtime::Event& stop_event, runtime::Duration timeout)>;

  struct Options {
    // The deadline of each upload call.
    runtime::Duration call_timeout = kDefaultCallTimeout;
    StopWaiter waiter;  // empty: real time
  };

  // Stores its arguments; starts nothing. `input_id` and `model_version_id`
  // are kept for the task's records and not sent.
  MetricsUploader(MetricsCollector& metrics_collector, const brevanta::BaseClient& client, std::string input_id,
                  std::string task_id, std::string model_version_id, runtime::Duration upload_interval,
                  brevanta::logging::LoggerLike& logger, Options options);
  MetricsUploader(MetricsCollector& metrics_collector, const brevanta::BaseClient& client, std::string input_id,
                  std::string task_id, std::string model_version_id, runtime::Duration upload_interval,
                  brevanta::logging::LoggerLike& logger);
  ~MetricsUploader();

  MetricsUploader(const MetricsUploader&) = delete;
  MetricsUploader& operator=(const MetricsUploader&) = delete;

  // Starts the upload thread; the first attempt comes one interval later.
  // Does nothing while the thread runs, and nothing once `stop` was called.
  void start();

  // Makes the thread leave its wait, make its final attempt and end. With
  // `wait`, blocks until the thread has ended or `timeout` has passed,
  // whichever comes first. Harmless before `start` and when repeated.
  void stop(bool wait = true, runtime::Duration timeout = kDefaultStopTimeout);

  const std::string& input_id() const { return _input_id; }
  const std::string& task_id() const { return _task_id; }
  const std::string& model_version_id() const { return _model_version_id; }
  runtime::Duration upload_interval() const;

 private:
  struct State;

  const std::string _input_id;
  const std::string _task_id;
  const std::string _model_version_id;
  std::shared_ptr<State> state_;  // never null; shared with the thread

  std::mutex thread_mu_;     // serialises start, stop's join and the destructor
  runtime::NamedThread _thread;  // guarded by thread_mu_
  bool started_ = false;         // guarded by thread_mu_
  bool stopped_ = false;         // guarded by thread_mu_
};

}  // namespace brevanta_protocol
