// In-process fake of the platform's API server; see fake_platform.h.
#include "support/fake_platform.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace brevanta::testing {

namespace api = brevanta::api;

namespace {

// A stream whose opening request has a runner_id starting with this is classed as a control stream
// and served from the control scripts; every other stream is a work stream.
constexpr std::string_view kControlPrefix = "control-";

// Waits on `cv` until `pred` holds or `timeout` passes (`kForever`: no limit).
// Returns `pred()`.
template <typename Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, runtime::Duration timeout,
                Pred pred) {
  // An untimed wait returns only once pred holds, so true is exact here; the timed branch returns
  // pred's value when the wait ends.
  if (timeout == kForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, timeout, pred);
}

// client_metadata holds views into the call's buffers; copying into owned strings lets records and
// handles outlive the call.
Metadata copy_metadata(const grpc::CallbackServerContext& context) {
  Metadata out;
  for (const auto& [key, value] : context.client_metadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// gRPC reports "no deadline" as a time far in the future.
std::optional<Deadline> copy_deadline(const grpc::CallbackServerContext& context) {
  const Deadline deadline = context.deadline();
  // A deadline 100 years or more ahead is taken as none: a call sent with a 30-second deadline
  // keeps it, one sent with none yields nullopt.
  if (deadline >= std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return deadline;
}

grpc::Status default_metrics_handler(UnaryCall&, const api::PostRunnerReplicaTaskMetricsRequest&,
                                     api::PostRunnerReplicaTaskMetricsResponse* response) {
  response->mutable_status()->set_code(api::SUCCESS);
  return grpc::Status::OK;
}

// Echoes every annotation back in request order, each marked ANNOTATION_SUCCESS, under an overall
// SUCCESS status.
grpc::Status default_annotations_handler(UnaryCall&, const api::PostAnnotationsRequest& request,
                                         api::MultiAnnotationResponse* response) {
  response->mutable_status()->set_code(api::SUCCESS);
  for (const auto& annotation : request.annotations()) {
    auto* stored = response->add_annotations();
    *stored = annotation;
    stored->mutable_status()->set_code(api::ANNOTATION_SUCCESS);
  }
  return grpc::Status::OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reactors. gRPC's callback API hands a reactor raw to the library and calls
// OnDone last; the reactor deletes itself there, as the API requires.

class StreamReactor : public grpc::ServerBidiReactor<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse> {
 public:
  // The first read starts at once, so requests are buffered in the handle even before a script has
  // been chosen for the stream.
  explicit StreamReactor(grpc::CallbackServerContext* context)
      : handle_(std::shared_ptr<StreamHandle>(new StreamHandle(context, this))) {
    StartRead(&incoming_);
  }

  const std::shared_ptr<StreamHandle>& handle() const { return handle_; }

  // ok false means the client half-closed or the call ended; no further read is started after it.
  void OnReadDone(bool ok) override {
    if (!ok) {
      handle_->on_reads_done();
      return;
    }
    handle_->on_request(std::move(incoming_));
    // incoming_ was moved from, so it is cleared before reuse; the next read starts only if
    // reading is not paused, otherwise read_on parks it for resume_reading.
    incoming_.Clear();
    if (handle_->read_on()) StartRead(&incoming_);
  }
  // Starts the read that `read_on` parked.
  void restart_read() { StartRead(&incoming_); }
  void OnWriteDone(bool ok) override { handle_->on_write_done(ok); }
  void OnSendInitialMetadataDone(bool ok) override { handle_->on_initial_metadata_done(ok); }
  void OnCancel() override { handle_->on_cancel(); }
  // The handle is marked done before the reactor frees itself; the handle itself lives on through
  // the shared pointers held by the platform and the script thread.
  void OnDone() override {
    handle_->on_done();
    delete this;
  }

 private:
  std::shared_ptr<StreamHandle> handle_;
  api::PostRunnerItemOutputsRequest incoming_;  // touched only by the read reactions
};

// Holds the call's UnaryCall so a handler can wait for cancellation; OnDone frees only the
// reactor, not the shared UnaryCall.
class UnaryReactor : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(grpc::CallbackServerContext* context)
      : call_(std::shared_ptr<UnaryCall>(new UnaryCall(context))) {}

  const std::shared_ptr<UnaryCall>& call() const { return call_; }

  void OnCancel() override { call_->on_cancel(); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<UnaryCall> call_;
};

class FakePlatform::Service : public api::Platform::CallbackService {
 public:
  explicit Service(FakePlatform* owner) : owner_(owner) {}

  // The handle is listed in streams_ at once; it joins work_streams_ or control_streams_ only
  // later, in run_stream, once its first request has arrived.
  grpc::ServerBidiReactor<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse>* ProcessRunnerItems(
      grpc::CallbackServerContext* context) override {
    auto* reactor = new StreamReactor(context);
    std::shared_ptr<StreamHandle> handle = reactor->handle();
    {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      owner_->streams_.push_back(handle);
    }
    owner_->cv_.notify_all();
    FakePlatform* owner = owner_;
    // The raw owner pointer stays valid in the thread because shutdown joins every spawned thread.
    owner_->spawn([owner, handle] { owner->run_stream(handle); });
    return reactor;
  }

  grpc::ServerUnaryReactor* PostRunnerReplicaTaskMetrics(grpc::CallbackServerContext* context,
                                                         const api::PostRunnerReplicaTaskMetricsRequest* request,
                                                         api::PostRunnerReplicaTaskMetricsResponse* response) override {
    return record_and_serve(context, request, response, &FakePlatform::metrics_calls_,
                            &FakePlatform::metrics_handler_);
  }

  grpc::ServerUnaryReactor* PostAnnotations(grpc::CallbackServerContext* context,
                                            const api::PostAnnotationsRequest* request,
                                            api::MultiAnnotationResponse* response) override {
    return record_and_serve(context, request, response, &FakePlatform::annotations_calls_,
                            &FakePlatform::annotations_handler_);
  }

 private:
  // Records the call in `calls`, then runs the current `handler` on its own
  // thread and finishes the call with its status. `request` and `response`
  // belong to the call and live until OnDone, which comes only after Finish.
  template <typename Request, typename Response, typename Handler>
  grpc::ServerUnaryReactor* record_and_serve(grpc::CallbackServerContext* context, const Request* request,
                                             Response* response,
                                             std::vector<UnaryRecord<Request>> FakePlatform::*calls,
                                             Handler FakePlatform::*current_handler) {
    // Copied under mu_, so a handler set later affects only later calls, never one already
    // recorded.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      (owner_->*calls).push_back({copy_metadata(*context), copy_deadline(*context), *request});
      handler = owner_->*current_handler;
    }
    owner_->cv_.notify_all();
    auto* reactor = new UnaryReactor(context);
    std::shared_ptr<UnaryCall> call = reactor->call();
    owner_->spawn([reactor, call, handler = std::move(handler), request, response] {
      grpc::Status status;
      // Exceptions become INTERNAL so that every call still reaches Finish; gRPC calls OnDone only
      // after Finish.
      try {
        status = handler(*call, *request, response);
      } catch (const std::exception& e) {
        status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
      } catch (...) {
        status = grpc::Status(grpc::StatusCode::INTERNAL, "handler failed");
      }
      reactor->Finish(status);
    });
    return reactor;
  }

  FakePlatform* const owner_;
};

// ---------------------------------------------------------------------------
// StreamHandle

StreamHandle::StreamHandle(grpc::CallbackServerContext* context, StreamReactor* reactor)
    : context_(context), reactor_(reactor), metadata_(copy_metadata(*context)), deadline_(copy_deadline(*context)) {}

StreamHandle::~StreamHandle() = default;

std::optional<std::string> StreamHandle::metadata_value(const std::string& key) const {
  const auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

// Set once by run_stream from the first request, so the reference stays valid while the handle
// lives; before that it throws.
const api::PostRunnerItemOutputsRequest& StreamHandle::opening() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!opening_) throw std::logic_error("the stream has no opening request");
  return *opening_;
}

// Reads false until run_stream has classed the stream.
bool StreamHandle::is_control() const {
  std::lock_guard<std::mutex> lock(mu_);
  return is_control_.value_or(false);
}

// read_cursor_ consumes requests in arrival order while requests_ keeps them all; returns nullopt
// on timeout, or once reads are done and every request has been read.
std::optional<api::PostRunnerItemOutputsRequest> StreamHandle::read(runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_until(cv_, lock, timeout, [&] { return read_cursor_ < requests_.size() || reads_done_; });
  if (read_cursor_ < requests_.size()) return requests_[read_cursor_++];
  return std::nullopt;
}

bool StreamHandle::send_initial_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return run_call_op([&] {
    for (const auto& [key, value] : pairs) context_->AddInitialMetadata(key, value);
    reactor_->StartSendInitialMetadata();
  });
}

bool StreamHandle::write(const api::MultiRunnerItemResponse& response) {
  return run_call_op([&] {
    outgoing_ = response;
    reactor_->StartWrite(&outgoing_);
  });
}

// call_mu_ allows one write or metadata send in flight at a time, so op_result_ is never shared by
// two operations; a finished or done call returns false without starting anything.
bool StreamHandle::run_call_op(const std::function<void()>& start) {
  std::lock_guard<std::mutex> call_lock(call_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finish_status_ || done_) return false;
    op_result_.reset();
  }
  start();  // without mu_: the reaction that reports the result takes it
  std::unique_lock<std::mutex> lock(mu_);
  // Waits with no limit for the reaction that sets op_result_, which gRPC delivers for each
  // started operation, with false if the call broke.
  cv_.wait(lock, [&] { return op_result_.has_value(); });
  return *op_result_;
}

// The first status wins and later calls return early, so run_stream's closing finish(OK) after a
// script or a caught error is harmless. call_mu_ waits out any operation in flight before Finish
// starts.
void StreamHandle::finish(const grpc::Status& status) {
  std::lock_guard<std::mutex> call_lock(call_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finish_status_) return;
    finish_status_ = status;
  }
  // After this the reactor may be deleted at any moment (OnDone).
  reactor_->Finish(status);
}

bool StreamHandle::wait_for_client_done(runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return wait_until(cv_, lock, timeout, [&] { return reads_done_ || cancelled_; });
}

bool StreamHandle::wait_cancelled(runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return wait_until(cv_, lock, timeout, [&] { return cancelled_; });
}

bool StreamHandle::wait_done(runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return wait_until(cv_, lock, timeout, [&] { return done_; });
}

// Gives up early once the client is done or cancelled: with one request followed by a half-close,
// n = 2 returns false without waiting out the timeout.
bool StreamHandle::wait_for_requests(size_t n, runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_until(cv_, lock, timeout, [&] { return requests_.size() >= n || reads_done_ || cancelled_; });
  return requests_.size() >= n;
}

std::vector<api::PostRunnerItemOutputsRequest> StreamHandle::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// on_done also sets reads_done_, so a call ended from the server side reads as half-closed here
// unless it was cancelled.
bool StreamHandle::client_half_closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_done_ && !cancelled_;
}

bool StreamHandle::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

std::optional<grpc::Status> StreamHandle::finish_status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finish_status_;
}

std::string StreamHandle::script_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_error_;
}

// The reactions notify under `mu_`: a reaction ends before OnDone (after which
// the handle may go) only by gRPC's own ordering, which the race detector
// cannot see through the uninstrumented library; `on_done` taking the lock
// makes the order visible.
void StreamHandle::on_request(api::PostRunnerItemOutputsRequest request) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(std::move(request));
  cv_.notify_all();
}

// Called on the reaction thread after each request; when paused it records the parked read so that
// resume_reading restarts exactly one.
bool StreamHandle::read_on() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reading_paused_) return true;
  read_parked_ = true;
  return false;
}

void StreamHandle::pause_reading() {
  std::lock_guard<std::mutex> lock(mu_);
  reading_paused_ = true;
}

// The flags change under mu_, but the read restarts only after the lock is released, since its
// completion takes mu_ in on_request and read_on.
void StreamHandle::resume_reading() {
  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reading_paused_ = false;
    restart = read_parked_;
    read_parked_ = false;
  }
  // Before `finish` the reactor is alive: it goes only after the call is
  // finished and every operation is done.
  if (restart) reactor_->restart_read();
}

void StreamHandle::on_reads_done() {
  std::lock_guard<std::mutex> lock(mu_);
  reads_done_ = true;
  cv_.notify_all();
}

// One result slot serves writes and initial-metadata sends alike; call_mu_ in run_call_op keeps a
// single operation pending.
void StreamHandle::on_write_done(bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  op_result_ = ok;
  cv_.notify_all();
}

void StreamHandle::on_initial_metadata_done(bool ok) { on_write_done(ok); }

void StreamHandle::on_cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

// Also sets reads_done_ so that threads blocked in read, wait_for_requests or wait_for_client_done
// wake and stop waiting.
void StreamHandle::on_done() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    reads_done_ = true;
  }
  cv_.notify_all();
}

// A ready-made script body: keeps the stream open until the client half-closes or cancels, then
// finishes it OK.
void hold_until_client_done(StreamHandle& stream) {
  stream.wait_for_client_done();
  stream.finish(grpc::Status::OK);
}

// ---------------------------------------------------------------------------
// UnaryCall

bool UnaryCall::wait_cancelled(runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return wait_until(cv_, lock, timeout, [&] { return cancelled_; });
}

void UnaryCall::on_cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// FakePlatform

FakePlatform::FakePlatform()
    : service_(std::make_unique<Service>(this)),
      metrics_handler_(default_metrics_handler),
      annotations_handler_(default_annotations_handler) {
  // Port 0 lets the system pick; BuildAndStart writes the bound port into port_, and 0 there means
  // binding failed.
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  // -1 removes gRPC's message size limits in both directions.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake platform: cannot start the server");
}

// A zero grace cancels every open call at once; a prior shutdown makes this a no-op through
// shut_down_.
FakePlatform::~FakePlatform() { shutdown(runtime::Duration::zero()); }

std::string FakePlatform::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Queued scripts go first-in first-out to streams in the order run_stream classes them; once the
// queue is empty, streams get the default script.
void FakePlatform::enqueue_work_script(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  work_scripts_.push_back(std::move(script));
}

void FakePlatform::enqueue_control_script(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  control_scripts_.push_back(std::move(script));
}

void FakePlatform::set_default_work_script(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  default_work_script_ = std::move(script);
}

void FakePlatform::set_default_control_script(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  default_control_script_ = std::move(script);
}

void FakePlatform::set_metrics_handler(MetricsHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  metrics_handler_ = std::move(handler);
}

void FakePlatform::set_annotations_handler(AnnotationsHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  annotations_handler_ = std::move(handler);
}

std::vector<std::shared_ptr<StreamHandle>> FakePlatform::streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_;
}

std::vector<std::shared_ptr<StreamHandle>> FakePlatform::work_streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return work_streams_;
}

std::vector<std::shared_ptr<StreamHandle>> FakePlatform::control_streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return control_streams_;
}

// Waits on the chosen list by reference under mu_ and returns a copy of it, or nullopt on
// time-out.
std::optional<std::vector<std::shared_ptr<StreamHandle>>> FakePlatform::wait_for_streams(bool control, size_t n,
                                                                                        runtime::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto& streams = control ? control_streams_ : work_streams_;
  if (!wait_until(cv_, lock, timeout, [&] { return streams.size() >= n; })) return std::nullopt;
  return streams;
}

std::optional<std::vector<std::shared_ptr<StreamHandle>>> FakePlatform::wait_for_work_streams(
    size_t n, runtime::Duration timeout) {
  return wait_for_streams(false, n, timeout);
}

std::optional<std::vector<std::shared_ptr<StreamHandle>>> FakePlatform::wait_for_control_streams(
    size_t n, runtime::Duration timeout) {
  return wait_for_streams(true, n, timeout);
}

std::vector<UnaryRecord<api::PostRunnerReplicaTaskMetricsRequest>> FakePlatform::metrics_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_calls_;
}

std::vector<UnaryRecord<api::PostAnnotationsRequest>> FakePlatform::annotations_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return annotations_calls_;
}

bool FakePlatform::wait_for_metrics_calls(size_t n, runtime::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return wait_until(cv_, lock, timeout, [&] { return metrics_calls_.size() >= n; });
}

bool FakePlatform::wait_for_annotations_calls(size_t n, runtime::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return wait_until(cv_, lock, timeout, [&] { return annotations_calls_.size() >= n; });
}

// Runs on a spawned thread per stream: waits for the opening request, classes it, picks a script
// and runs it unlocked, so a script may block as long as it needs.
void FakePlatform::run_stream(const std::shared_ptr<StreamHandle>& stream) {
  try {
    if (!stream->wait_for_requests(1)) {
      // The client ended the call before it sent anything: nothing to route.
      stream->finish(grpc::Status::OK);
      return;
    }
    Script script;
    {
      // mu_ is taken before the stream's mu_; holding both lets the choice of script and the
      // listing of the stream happen as one step.
      std::lock_guard<std::mutex> lock(mu_);
      std::lock_guard<std::mutex> stream_lock(stream->mu_);
      stream->opening_ = stream->requests_.front();
      stream->is_control_ = std::string_view(stream->opening_->runner_id()).starts_with(kControlPrefix);
      auto& queue = *stream->is_control_ ? control_scripts_ : work_scripts_;
      if (!queue.empty()) {
        script = std::move(queue.front());
        queue.pop_front();
      } else {
        // The default is copied, not moved, so it serves every later stream too.
        script = *stream->is_control_ ? default_control_script_ : default_work_script_;
      }
      (*stream->is_control_ ? control_streams_ : work_streams_).push_back(stream);
    }
    // Wakes wait_for_work_streams and wait_for_control_streams now that the stream is listed.
    cv_.notify_all();
    script(*stream);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(stream->mu_);
      stream->script_error_ = e.what();
    }
    stream->finish(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(stream->mu_);
      stream->script_error_ = "unknown error";
    }
    stream->finish(grpc::Status(grpc::StatusCode::INTERNAL, "script failed"));
  }
  // Finishes with OK only if neither the script nor an error handler has finished the call
  // already.
  stream->finish(grpc::Status::OK);
}

// Each spawn reaps threads whose functions have returned: they are removed under threads_mu_ but
// joined outside it, so a slow join never blocks another spawn.
void FakePlatform::spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), finished] {
    fn();
    // Set after fn returns, so a thread flagged finished has no more work and joining it returns
    // promptly.
    finished->store(true);
  });
  std::vector<OwnedThread> done;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back({std::move(thread), std::move(finished)});
  }
  for (auto& t : done) t.thread.join();
}

void FakePlatform::shutdown(runtime::Duration grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs once; the destructor's call after an explicit shutdown returns here.
    if (shut_down_) return;
    shut_down_ = true;
  }
  // Cancels the calls still open at the deadline and returns once every call
  // is done; scripts wake up on the cancellation and finish their calls.
  // A grace of hours is as good as forever here, and keeps the sum in range.
  server_->Shutdown(std::chrono::system_clock::now() + std::min<runtime::Duration>(grace, std::chrono::hours(24)));
  std::vector<OwnedThread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    // Swapped out under the lock, so the joins run without threads_mu_ held.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

}  // namespace brevanta::testing
