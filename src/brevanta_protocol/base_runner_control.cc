#include <grpcpp/grpcpp.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <memory>
#include <string>

#include "brevanta/api/service.grpc.pb.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/control_connection.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/utils/constants.h"

namespace brevanta_protocol {
namespace {

using brevanta::api::MultiRunnerItemResponse;
using brevanta::api::PostRunnerItemOutputsRequest;

// A control stream that ended with a gRPC status other than OK; the
// platform's details are masked by the client's credential masking, which
// hides every secret registered with the process logger (a running task's
// key or password the platform quotes) in the same pass.
class ControlStreamError : public runtime::Error {
 public:
  ControlStreamError(const grpc::Status& status, const brevanta::AuthHelper& auth)
      : Error(auth.redact(std::to_string(static_cast<int>(status.error_code())) + ": " + status.error_message())) {}
  const char* kind() const noexcept override { return "RpcError"; }
};

std::string new_control_req_id() {
  static thread_local boost::uuids::random_generator generator;
  std::string hex = boost::uuids::to_string(generator());
  std::erase(hex, '-');
  return "runner-control-" + hex;
}

// What the thread reads from the runner once, when it starts.
struct ControlSnapshot {
  std::string control_runner_id;
  std::string runner_replica_id;
  brevanta::api::UserAppIDSet user_app_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
};

PostRunnerItemOutputsRequest opening_request(const ControlSnapshot& snap) {
  PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = snap.user_app_id;
  request.set_runner_id(snap.control_runner_id);
  request.set_runner_replica_id(snap.runner_replica_id);
  request.set_nodepool_id(snap.nodepool_id);
  request.set_compute_cluster_id(snap.compute_cluster_id);
  request.mutable_status()->set_code(brevanta::api::RUNNER_STREAM_START);
  request.mutable_status()->set_description("Control connection");
  return request;
}

// The registry's handle of a pass's call. It co-owns the call's context: a
// stop may cancel through a handle it copied out of the registry after the
// pass has unregistered it and ended.
class ControlCallHandle final : public CancellableCall {
 public:
  explicit ControlCallHandle(std::shared_ptr<grpc::ClientContext> context) : context_(std::move(context)) {}
  void cancel() noexcept override { context_->TryCancel(); }

 private:
  std::shared_ptr<grpc::ClientContext> context_;
};

// Unregisters the pass's call however the pass ends.
class Registration {
 public:
  Registration(BaseRunner& runner, std::shared_ptr<CancellableCall> call) : runner_(runner), call_(std::move(call)) {
    runner_._register_stream(call_);
    // A stop that came just before the registration finds nothing to cancel.
    if (runner_.is_stop) call_->cancel();
  }
  ~Registration() { runner_._unregister_stream(call_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  BaseRunner& runner_;
  std::shared_ptr<CancellableCall> call_;
};

// One connection: open, listen until the stream ends, close the request side.
void run_pass(BaseRunner& runner, const ControlSnapshot& snap, brevanta::ServiceStub& stub) {
  const std::string control_req_id = new_control_req_id();
  auto context_owner = std::make_shared<grpc::ClientContext>();
  grpc::ClientContext& context = *context_owner;
  std::string keys(REQ_ID_METADATA_REQUEST_KEY);
  context.AddMetadata(keys, control_req_id);
  const auto& auth = runner.auth_helper().metadata();
  if (!auth.empty()) {
    context.AddMetadata(auth.front().first, auth.front().second);
    keys += ", " + auth.front().first;
  }
  context.set_wait_for_ready(false);
  runner.logger->debug("Control connection metadata keys: %s", keys);

  // Registered before the call exists: creating it blocks until gRPC has
  // sent the call's headers, which can take as long as connecting does (a
  // platform that accepts TCP and never answers holds it for many seconds).
  // A stop meanwhile cancels the context, which ends the creation at once.
  Registration registration(runner, std::make_shared<ControlCallHandle>(context_owner));
  std::unique_ptr<grpc::ClientReaderWriterInterface<PostRunnerItemOutputsRequest, MultiRunnerItemResponse>> stream =
      stub.ProcessRunnerItems(&context);
  if (!runner.is_stop) {
    stream->Write(opening_request(snap));
    runner.logger->info("Control connection established, listening for cancellations...");
  }

  MultiRunnerItemResponse response;
  try {
    while (stream->Read(&response)) {
      if (response.runner_items_size() != 1) continue;
      const brevanta::api::RunnerItem& item = response.runner_items(0);
      if (item.processing_info().status().code() != brevanta::api::RUNNER_ITEM_CANCELLED) continue;
      runner.logger->info("Cancellation received on control connection for item_id: %s",
                          runner.auth_helper().redact(item.id()));
      _trigger_abort(runner, item.id());
    }
  } catch (...) {
    // Ends the call before the error passes on (the stream must not outlive
    // the context it reads through).
    context.TryCancel();
    stream->Finish();
    throw;
  }
  stream->WritesDone();
  const grpc::Status status = stream->Finish();
  // The stop cancelled the call: a normal end, which the loop reports once.
  if (runner.is_stop && (status.ok() || status.error_code() == grpc::StatusCode::CANCELLED)) return;
  if (!status.ok()) throw ControlStreamError(status, runner.auth_helper());
  runner.logger->info("Control connection stream ended, reconnecting...");
}

}  // namespace

void _start_control_connection(BaseRunner& base_runner) {
  ControlSnapshot snap{"control-" + base_runner.runner_id, base_runner.runner_replica_id, base_runner.user_app_id(),
                       base_runner.nodepool_id, base_runner.compute_cluster_id};
  const ControlConnectionTiming& timing = base_runner.control_timing();
  base_runner.logger->info("Starting control connection with runner_id: %s", snap.control_runner_id);

  while (!base_runner.is_stop) {
    std::shared_ptr<brevanta::ServiceStub> stub = base_runner.stub.load();
    if (!stub) {
      base_runner._wait_unless_stopped(timing.no_stub_pause);
      continue;
    }
    try {
      run_pass(base_runner, snap, *stub);
    } catch (const ControlStreamError&) {
      base_runner.logger->log(brevanta::logging::Level::warning, {.exc_info = true},
                              "Control connection gRPC error, reconnecting in 5s...");
      base_runner._wait_unless_stopped(timing.error_pause);
    } catch (...) {
      base_runner.logger->exception("Control connection error, reconnecting in 5s...");
      base_runner._wait_unless_stopped(timing.error_pause);
    }
    base_runner._wait_unless_stopped(timing.pass_pause);
  }
  base_runner.logger->info("Control connection stopped");
}

}  // namespace brevanta_protocol
