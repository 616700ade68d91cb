// A scripted platform for tests that need it in a process of its own: a
// platform in the test's process polls the same sockets as the runner and so
// hides a runner whose I/O moves only while one of its own threads polls.
//
//   child_platform --mode generate [--read-delay SECONDS] [--no-window-growth]
//       The first work stream gets one UNARY_STREAMING item "item-1"; the
//       platform then waits SECONDS (default 0) before it reads the runner's
//       requests, and ends the call with OK once the runner has half-closed.
//       Later work streams are held open until the runner ends them.
//   child_platform --mode garbage
//       Every work stream gets bytes that do not parse as a response, and is
//       never ended by the platform.
//   child_platform --mode item-then-garbage
//       The first work stream gets one UNARY_UNARY item "g-7", then bytes
//       that do not parse, and is never ended by the platform. Later work
//       streams are held open until the runner ends them.
//
// --no-window-growth switches the HTTP/2 window growth off (no BDP probe), so
// that a large request moves in window-sized steps, each needing the runner's
// transport to be polled.
//
// Standard output, one line per event, times in nanoseconds of the monotonic
// clock (the same clock as the test's std::chrono::steady_clock):
//   port <port>                                    (first, once listening)
//   call <n> <ns>                                  a work stream began
//   request <n> <status code> <outputs> <bytes> <ns>   a request after the opening one
//   half-closed <n> <ns> / cancelled <n> <ns> / finished <n> <ns>
// It serves until SIGTERM or SIGINT.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"

namespace {

namespace api = brevanta::api;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string mode = "generate";
  std::chrono::milliseconds read_delay{0};
  bool no_window_growth = false;
};

std::mutex out_mu;

void emit(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string now_ns() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string bytes;
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// One call, as its script (on a thread of its own) sees it: blocking reads
// and writes over the reactor's callbacks.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call() { StartRead(&incoming_); }

  // The next request, or nullopt once the runner half-closed or the call is gone.
  // (A reaction may run on the thread that starts an operation: operations
  // are started with mu_ released.)
  std::optional<std::string> read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !requests_.empty() || reads_done_; });
    if (requests_.empty()) return std::nullopt;
    std::string request = std::move(requests_.front());
    requests_.erase(requests_.begin());
    const bool resume = read_parked_ && !reads_done_;
    read_parked_ = false;
    lock.unlock();
    if (resume) StartRead(&incoming_);
    return request;
  }
  bool write(const std::string& bytes) {
    std::unique_lock lock(mu_);
    if (finished_ || cancelled_) return false;
    outgoing_ = to_buffer(bytes);
    write_result_.reset();
    lock.unlock();
    StartWrite(&outgoing_);
    lock.lock();
    cv_.wait(lock, [&] { return write_result_.has_value(); });
    return *write_result_;
  }
  void finish(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }
  // Waits up to `d` for a cancellation; returns whether it came.
  bool wait_cancelled(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return cancelled_; });
  }
  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Lets the script thread go: the reactor is deleted only once both are done.
  void script_done() { release(); }

 private:
  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (!ok) {
      reads_done_ = true;
    } else {
      requests_.push_back(to_bytes(incoming_));
      incoming_.Clear();
      // One request ahead at most: a platform that is not reading leaves the
      // runner's requests in the transport, under flow control.
      read_parked_ = true;
    }
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_result_ = ok;
    cv_.notify_all();
  }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    reads_done_ = true;
    cv_.notify_all();
  }
  void OnDone() override { release(); }

  void release() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = ++released_ == 2;
    }
    if (last) delete this;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;                // set under mu_; alive until its write is done
  std::vector<std::string> requests_;        // guarded by mu_
  bool read_parked_ = false;                 // guarded by mu_
  bool reads_done_ = false;                  // guarded by mu_
  bool cancelled_ = false;                   // guarded by mu_
  bool finished_ = false;                    // guarded by mu_
  std::optional<bool> write_result_;         // guarded by mu_
  int released_ = 0;                         // guarded by mu_
};

class Platform final : public grpc::CallbackGenericService {
 public:
  explicit Platform(Config config) : config_(std::move(config)) {}

  ~Platform() override {
    for (auto& t : threads_) t.join();
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    auto* call = new Call();
    if (context->method() != "/brevanta.api.Platform/ProcessRunnerItems") {
      call->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served here"));
      call->script_done();
      return call;
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, call] {
      run(*call);
      // Every call is finished, also a cancelled one: the server's shutdown
      // waits for that.
      call->finish(grpc::Status::OK);
      call->script_done();
    });
    return call;
  }

 private:
  void run(Call& call) {
    const std::optional<std::string> opening_bytes = call.read();
    api::PostRunnerItemOutputsRequest opening;
    if (!opening_bytes || !opening.ParseFromString(*opening_bytes)) {
      call.finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no opening request"));
      return;
    }
    if (opening.runner_id().rfind("control-", 0) == 0) {  // the control stream: held open
      hold(call);
      return;
    }
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = work_calls_++;
    }
    const std::string id = std::to_string(n);
    emit("call " + id + " " + now_ns());
    if (n > 0 && config_.mode != "garbage") {  // idle polls: held until the runner ends them
      hold(call);
      return;
    }
    if (config_.mode != "garbage") {
      const bool predict = config_.mode == "item-then-garbage";
      const std::string item_id = predict ? "g-7" : "item-1";
      api::MultiRunnerItemResponse response;
      response.mutable_status()->set_code(api::SUCCESS);
      api::RunnerItem* item = response.add_runner_items();
      item->set_id(item_id);
      item->mutable_processing_info()->set_runner_method_type(predict ? api::UNARY_UNARY : api::UNARY_STREAMING);
      item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(item_id + "-0");
      call.write(response.SerializeAsString());
    }
    if (config_.mode != "generate") {
      call.write(std::string(8, '\xff'));  // an unterminated varint: no message parses
      call.wait_cancelled(std::chrono::hours(1));
      emit("cancelled " + id + " " + now_ns());
      return;
    }
    if (config_.read_delay.count() > 0 && call.wait_cancelled(config_.read_delay)) {
      emit("cancelled " + id + " " + now_ns());
      return;
    }
    while (std::optional<std::string> bytes = call.read()) {
      api::PostRunnerItemOutputsRequest request;
      const bool parsed = request.ParseFromString(*bytes);
      emit("request " + id + " " + std::to_string(parsed ? request.status().code() : -1) + " " +
           std::to_string(request.runner_item_outputs_size()) + " " + std::to_string(bytes->size()) + " " + now_ns());
    }
    if (call.cancelled()) {
      emit("cancelled " + id + " " + now_ns());
      return;
    }
    emit("half-closed " + id + " " + now_ns());
    call.finish(grpc::Status::OK);
    emit("finished " + id + " " + now_ns());
  }

  static void hold(Call& call) {
    while (call.read()) {
    }
    call.finish(grpc::Status::OK);
  }

  const Config config_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  int work_calls_ = 0;                // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mode" && i + 1 < argc) {
      config.mode = argv[++i];
    } else if (arg == "--read-delay" && i + 1 < argc) {
      config.read_delay = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
    } else if (arg == "--no-window-growth") {
      config.no_window_growth = true;
    } else {
      std::fprintf(stderr, "usage: child_platform --mode generate|garbage|item-then-garbage [--read-delay S] "
                   "[--no-window-growth]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // taken by sigwait below, on no other thread

  Platform platform(config);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(-1);
  if (config.no_window_growth) builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.RegisterCallbackGenericService(&platform);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "child_platform: cannot listen\n");
    return 1;
  }
  emit("port " + std::to_string(port));
  int signal = 0;
  sigwait(&signals, &signal);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
