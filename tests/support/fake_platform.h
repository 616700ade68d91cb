// An in-process fake of the platform's API server for tests.
//
// `FakePlatform` serves the whole `brevanta.api.Platform` service on
// 127.0.0.1 on a free port, without TLS; point a client at `base_url()`
// ("http://127.0.0.1:PORT").
//
// Work and control streams (`ProcessRunnerItems`) are driven by scripts. A
// script is a callable that receives the call's `StreamHandle` and runs on a
// thread of its own, so it can block: read the client's requests with a
// timeout, send initial metadata, responses and a final status at any point,
// hold the call open, or wait for the client to half-close or cancel. Each
// call is routed by its opening request: a `runner_id` that begins with
// "control-" takes the next queued control script, any other the next queued
// work script; when the queue is empty the default script of that kind runs
// (unless replaced: hold the call open until the client is done, then finish
// with OK). A script that returns without finishing the call gets OK; one
// that throws gets INTERNAL with the error text (kept in `script_error()`).
//
// Unary calls (`PostRunnerReplicaTaskMetrics`, `PostAnnotations`) record their
// request and answer through a replaceable handler, also on a thread of its
// own. The default handlers answer SUCCESS (and ANNOTATION_SUCCESS for every
// annotation).
//
// Every call is recorded: its client metadata, deadline and requests.
//
// Shutdown: `shutdown(grace)` (also run by the destructor, with no grace)
// stops the server, cancels the calls still open after `grace`, and joins
// every script and handler thread. Every wait of a `StreamHandle` and of a
// `UnaryCall` returns when its call is cancelled, so scripts that wait only
// through them never hold shutdown up; a script blocked on anything else
// (a test's own latch) must be released by the test first.
//
// Thread-safety: every method of every class here may be called from any
// thread. A `StreamHandle`'s call operations (`send_initial_metadata`,
// `write`, `finish`) are meant for its script's thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"
#include "runtime/clock.h"

namespace brevanta::testing {

using Metadata = std::multimap<std::string, std::string>;
using Deadline = std::chrono::system_clock::time_point;

// Waits without a limit.
inline constexpr runtime::Duration kForever = runtime::Duration::max();

class StreamReactor;

// One `ProcessRunnerItems` call as its script and the test see it. Kept by the
// fake after the call ends, so that tests can inspect it.
class StreamHandle {
 public:
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();

  // The client's metadata and deadline (nullopt: none), as the call began.
  const Metadata& client_metadata() const { return metadata_; }
  // The first value of metadata key `key`, or nullopt.
  std::optional<std::string> metadata_value(const std::string& key) const;
  const std::optional<Deadline>& deadline() const { return deadline_; }

  // The opening request (the call's first request). REQUIRES: called by the
  // script, or after `wait_for_requests(1, ...)` returned true.
  const brevanta::api::PostRunnerItemOutputsRequest& opening() const;
  bool is_control() const;

  // The next request after the opening one, each returned once. nullopt when
  // the client has half-closed or the call was cancelled (and every request
  // was returned), or when `timeout` passed.
  std::optional<brevanta::api::PostRunnerItemOutputsRequest> read(runtime::Duration timeout = kForever);

  // Sends initial metadata now. REQUIRES: before the first `write`. Returns
  // false when the call is gone (cancelled, finished).
  bool send_initial_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Sends one response and waits until it is handed to the transport. Returns
  // false when the call is gone.
  bool write(const brevanta::api::MultiRunnerItemResponse& response);
  // Ends the call with `status`. Later calls do nothing.
  void finish(const grpc::Status& status = grpc::Status::OK);

  // Stops taking the client's requests off the transport (after the one
  // read already pending, if any), so that the client's writes back up as
  // they do with a platform that reads nothing; `resume_reading` takes them
  // again. While paused, the client's half-close is not seen either.
  // REQUIRES: called on the script's thread, before `finish`.
  void pause_reading();
  void resume_reading();

  // Waits until the client has half-closed or the call was cancelled.
  // Returns whether that happened within `timeout`.
  bool wait_for_client_done(runtime::Duration timeout = kForever);
  // Waits until the call was cancelled (by the client, a deadline or the
  // server's shutdown). Returns whether that happened within `timeout`.
  bool wait_cancelled(runtime::Duration timeout = kForever);
  // Waits until the call is over on the server side (finished and every
  // operation done). Returns whether that happened within `timeout`.
  bool wait_done(runtime::Duration timeout = kForever);
  // Waits until at least `n` requests (the opening one included) arrived.
  bool wait_for_requests(size_t n, runtime::Duration timeout = kForever);

  // Every request received so far, the opening one first.
  std::vector<brevanta::api::PostRunnerItemOutputsRequest> requests() const;
  bool client_half_closed() const;
  bool cancelled() const;
  // Whether the script (or the fake) has finished the call, and with what.
  std::optional<grpc::Status> finish_status() const;
  // The error text of a script that threw, or empty.
  std::string script_error() const;

  // The server context. Valid only while the call is live (on the script's
  // thread: until `finish`).
  grpc::CallbackServerContext& context() { return *context_; }

 private:
  // Starts one send operation under call_mu_ (refused once the call is
  // finished or gone) and waits for the reaction that reports its result.
  bool run_call_op(const std::function<void()>& start);

  friend class StreamReactor;
  friend class FakePlatform;
  StreamHandle(grpc::CallbackServerContext* context, StreamReactor* reactor);

  // Reactions, called by the reactor on gRPC's threads.
  void on_request(brevanta::api::PostRunnerItemOutputsRequest request);
  // Whether the reactor starts its next read now; false parks it until
  // `resume_reading`.
  bool read_on();
  void on_reads_done();
  void on_write_done(bool ok);
  void on_initial_metadata_done(bool ok);
  void on_cancel();
  void on_done();

  grpc::CallbackServerContext* const context_;
  StreamReactor* const reactor_;  // valid until the call is finished
  Metadata metadata_;
  std::optional<Deadline> deadline_;
  // Set once, before the script starts; immutable afterwards.
  std::optional<brevanta::api::PostRunnerItemOutputsRequest> opening_;
  std::optional<bool> is_control_;

  // Serializes the call operations (initial metadata, writes, finish) so that
  // at most one is outstanding and none follows the finish. Never held by a
  // reaction.
  std::mutex call_mu_;
  brevanta::api::MultiRunnerItemResponse outgoing_;  // guarded by call_mu_; alive until its write is done

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<brevanta::api::PostRunnerItemOutputsRequest> requests_;  // guarded by mu_
  size_t read_cursor_ = 1;                                             // guarded by mu_
  bool reads_done_ = false;                                            // guarded by mu_
  bool reading_paused_ = false;                                        // guarded by mu_
  bool read_parked_ = false;                                           // guarded by mu_
  bool cancelled_ = false;                                             // guarded by mu_
  bool done_ = false;                                                  // guarded by mu_
  std::optional<bool> op_result_;                                      // guarded by mu_
  std::optional<grpc::Status> finish_status_;                          // guarded by mu_
  std::string script_error_;                                           // guarded by mu_
};

using Script = std::function<void(StreamHandle&)>;

// The default script: hold the call open until the client half-closes or
// cancels, then finish with OK.
void hold_until_client_done(StreamHandle& stream);

// One unary call as its handler and the test see it.
template <typename Request>
struct UnaryRecord {
  Metadata metadata;
  std::optional<Deadline> deadline;
  Request request;
};

class UnaryReactor;

// What a unary handler may use besides the request: the server context and a
// wait that ends when the call is cancelled.
class UnaryCall {
 public:
  grpc::CallbackServerContext& context() { return *context_; }
  // Waits until the call was cancelled. Returns whether it was, within `timeout`.
  bool wait_cancelled(runtime::Duration timeout = kForever);

 private:
  friend class UnaryReactor;
  friend class FakePlatform;
  explicit UnaryCall(grpc::CallbackServerContext* context) : context_(context) {}
  void on_cancel();

  grpc::CallbackServerContext* const context_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

using MetricsHandler = std::function<grpc::Status(
    UnaryCall&, const brevanta::api::PostRunnerReplicaTaskMetricsRequest&,
    brevanta::api::PostRunnerReplicaTaskMetricsResponse*)>;
using AnnotationsHandler = std::function<grpc::Status(UnaryCall&, const brevanta::api::PostAnnotationsRequest&,
                                                      brevanta::api::MultiAnnotationResponse*)>;

class FakePlatform {
 public:
  // Starts serving at once. Throws std::runtime_error when the server cannot start.
  FakePlatform();
  // Shuts down with no grace (see `shutdown`).
  ~FakePlatform();

  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string base_url() const;

  // Scripts for the next streams of each kind, one per stream, in order.
  void enqueue_work_script(Script script);
  void enqueue_control_script(Script script);
  // The scripts used when the queue of that kind is empty.
  void set_default_work_script(Script script);
  void set_default_control_script(Script script);

  void set_metrics_handler(MetricsHandler handler);
  void set_annotations_handler(AnnotationsHandler handler);

  // Every stream so far, in the order the calls arrived.
  std::vector<std::shared_ptr<StreamHandle>> streams() const;
  // Only the work (or control) streams; a stream is classified once its
  // opening request has arrived, so streams without one appear in neither.
  std::vector<std::shared_ptr<StreamHandle>> work_streams() const;
  std::vector<std::shared_ptr<StreamHandle>> control_streams() const;
  // Waits until at least `n` work (control) streams have begun their script.
  // Returns the streams, or nullopt when `timeout` passed first.
  std::optional<std::vector<std::shared_ptr<StreamHandle>>> wait_for_work_streams(
      size_t n, runtime::Duration timeout = std::chrono::seconds(30));
  std::optional<std::vector<std::shared_ptr<StreamHandle>>> wait_for_control_streams(
      size_t n, runtime::Duration timeout = std::chrono::seconds(30));

  std::vector<UnaryRecord<brevanta::api::PostRunnerReplicaTaskMetricsRequest>> metrics_calls() const;
  std::vector<UnaryRecord<brevanta::api::PostAnnotationsRequest>> annotations_calls() const;
  // Waits until at least `n` unary calls of that kind were recorded.
  bool wait_for_metrics_calls(size_t n, runtime::Duration timeout = std::chrono::seconds(30)) const;
  bool wait_for_annotations_calls(size_t n, runtime::Duration timeout = std::chrono::seconds(30)) const;

  // Stops accepting calls, waits up to `grace` for open calls to end, cancels
  // the rest, and joins every thread. Later calls do nothing.
  void shutdown(runtime::Duration grace = std::chrono::seconds(5));

 private:
  class Service;
  friend class StreamReactor;
  friend class UnaryReactor;

  // Runs on the call's own thread: reads the opening request, picks and runs
  // the script, and finishes the call if the script did not.
  void run_stream(const std::shared_ptr<StreamHandle>& stream);
  // Starts `fn` on a new thread that `shutdown` joins.
  void spawn(std::function<void()> fn);
  std::optional<std::vector<std::shared_ptr<StreamHandle>>> wait_for_streams(bool control, size_t n,
                                                                            runtime::Duration timeout);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Script> work_scripts_;                                         // guarded by mu_
  std::deque<Script> control_scripts_;                                      // guarded by mu_
  Script default_work_script_ = hold_until_client_done;                     // guarded by mu_
  Script default_control_script_ = hold_until_client_done;                  // guarded by mu_
  MetricsHandler metrics_handler_;                                          // guarded by mu_
  AnnotationsHandler annotations_handler_;                                  // guarded by mu_
  std::vector<std::shared_ptr<StreamHandle>> streams_;                      // guarded by mu_
  std::vector<std::shared_ptr<StreamHandle>> work_streams_;                 // guarded by mu_
  std::vector<std::shared_ptr<StreamHandle>> control_streams_;              // guarded by mu_
  std::vector<UnaryRecord<brevanta::api::PostRunnerReplicaTaskMetricsRequest>> metrics_calls_;  // guarded by mu_
  std::vector<UnaryRecord<brevanta::api::PostAnnotationsRequest>> annotations_calls_;           // guarded by mu_
  bool shut_down_ = false;                                                  // guarded by mu_

  // Threads of scripts and unary handlers; joined by `shutdown` (finished
  // ones are joined early, when the next thread starts).
  struct OwnedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threads_mu_;
  std::vector<OwnedThread> threads_;  // guarded by threads_mu_
};

}  // namespace brevanta::testing
