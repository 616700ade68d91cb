// Items per second through a runner with 4 workers, side by side with a raw
// gRPC client that replays the same protocol (one call per item: opening
// request, item, output, end of the request side) at the same concurrency,
// against the same local platform, which runs as a child process so that the
// CPU time and memory measured here are the runner's alone.
//
//   small: echo items with two short inputs; reports items/s of both, their
//          ratio (goal >= 0.9) and the process CPU time per item of both;
//   64 MiB outputs: each item is answered with one 64 MiB output; reports
//          items/s, the ratio and the peak resident memory over the payload in
//          flight (4 outputs at once) for both (goal <= 3).
//
// Each side runs for a fixed wall time per benchmark iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta/utils/logging.h"
#include "examples/echo_runner.h"
#include "runtime/child_process.h"

namespace {

using brevanta::api::PostRunnerItemOutputsRequest;
using brevanta::api::RunnerItem;
using brevanta::api::RunnerItemOutput;

constexpr int kWorkers = 4;
constexpr std::size_t kBigOutput = 64u << 20;

// The platform, as a child process serving endless predict items.
class PlatformProcess {
 public:
  PlatformProcess() {
    const std::string port_file = "/tmp/brevanta-bench-port-" + std::to_string(::getpid());
    std::remove(port_file.c_str());
    runtime::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    options.stdin_null = true;
    child_.emplace(runtime::ChildProcess::spawn(
        {BREVANTA_DEMO_PLATFORM, "--endless", "1", "--check", "0", "--port-file", port_file}, options));
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::remove(port_file.c_str());
    if (port_ == 0) throw std::runtime_error("the platform did not start");
  }
  ~PlatformProcess() {
    child_->terminate();
    child_->wait(std::chrono::seconds(10));
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<runtime::ChildProcess> child_;
  int port_ = 0;
};

// The output the runner and the raw client send for `item`.
RunnerItemOutput answer(const RunnerItem& item, std::size_t output_bytes) {
  if (output_bytes == 0) return examples::echo(item, "");
  RunnerItemOutput result;
  auto* response = result.mutable_multi_output_response();
  response->mutable_status()->set_code(brevanta::api::SUCCESS);
  auto* output = response->add_outputs();
  output->mutable_status()->set_code(brevanta::api::SUCCESS);
  output->mutable_data()->mutable_text()->mutable_raw()->assign(output_bytes, 'x');
  return result;
}

class CountingRunner final : public examples::EchoRunner {
 public:
  CountingRunner(brevanta_protocol::BaseRunnerOptions options, std::size_t output_bytes)
      : EchoRunner(std::move(options)), output_bytes_(output_bytes) {}
  ~CountingRunner() override { release_process_hooks(); }
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    RunnerItemOutput result = answer(request, output_bytes_);
    items.fetch_add(1, std::memory_order_relaxed);
    return result;
  }
  std::atomic<std::int64_t> items{0};

 private:
  std::size_t output_bytes_;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Resets the peak resident set size, so each side measures its own peak.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak and the current resident set size, in bytes.
std::pair<double, double> rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double peak = 0;
  double now = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) * 1024;
    if (line.rfind("VmRSS:", 0) == 0) now = std::stod(line.substr(6)) * 1024;
  }
  return {peak, now};
}

struct Side {
  double items_per_second = 0;
  double cpu_per_item_us = 0;
  double peak_over_payload = 0;
};

// Measures `run` (which serves until `stop` is set and returns its item count).
template <typename Run>
Side measure(std::chrono::milliseconds duration, std::size_t output_bytes, Run&& run) {
  reset_peak_rss();
  const double baseline = rss_bytes().second;
  std::atomic<bool> stop{false};
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread timer([&] {
    std::this_thread::sleep_for(duration);
    stop = true;
  });
  const std::int64_t items = run(stop);
  timer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Side side;
  side.items_per_second = static_cast<double>(items) / seconds;
  side.cpu_per_item_us = items > 0 ? (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(items) : 0;
  if (output_bytes > 0) {
    side.peak_over_payload = (rss_bytes().first - baseline) / static_cast<double>(output_bytes * kWorkers);
  }
  return side;
}

std::int64_t run_library(const PlatformProcess& platform, std::size_t output_bytes, const std::atomic<bool>& stop) {
  brevanta_protocol::BaseRunnerOptions options;
  options.runner_id = "bench-runner";
  options.nodepool_id = "bench-pool";
  options.compute_cluster_id = "bench-cluster";
  options.user_id = "bench-user";
  options.pat = "bench-pat";
  options.base_url = "http://" + platform.target();
  options.num_parallel_polls = kWorkers;
  CountingRunner runner(std::move(options), output_bytes);
  std::thread serving([&] { runner.start(); });
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::int64_t items = runner.items.load();
  runner.stop();
  serving.join();
  return items;
}

std::int64_t run_raw(const PlatformProcess& platform, std::size_t output_bytes, const std::atomic<bool>& stop) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(1024 * 1024 * 1024);
  args.SetMaxSendMessageSize(1024 * 1024 * 1024);
  auto channel = grpc::CreateCustomChannel(platform.target(), grpc::InsecureChannelCredentials(), args);
  auto stub = brevanta::api::Platform::NewStub(channel);
  std::atomic<std::int64_t> items{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        grpc::ClientContext context;
        context.AddMetadata("x-request-id", "runner-raw");
        context.AddMetadata("authorization", "Key bench-pat");
        auto call = stub->ProcessRunnerItems(&context);
        PostRunnerItemOutputsRequest opening;
        opening.set_runner_id("bench-runner");
        opening.mutable_status()->set_code(brevanta::api::RUNNER_STREAM_START);
        call->Write(opening);
        brevanta::api::MultiRunnerItemResponse response;
        if (!call->Read(&response) || response.runner_items_size() != 1) {
          call->Finish();
          continue;
        }
        PostRunnerItemOutputsRequest output;
        output.set_runner_id("bench-runner");
        output.set_runner_item_id(response.runner_items(0).id());
        output.mutable_status()->set_code(brevanta::api::SUCCESS);
        *output.add_runner_item_outputs() = answer(response.runner_items(0), output_bytes);
        call->Write(output);
        call->WritesDone();
        while (call->Read(&response)) {
        }
        if (call->Finish().ok()) items.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : workers) t.join();
  return items.load();
}

void run_side_by_side(benchmark::State& state, std::size_t output_bytes, std::chrono::milliseconds duration) {
  brevanta::logging::set_level(brevanta::logging::Level::warning);
  // gRPC C++ 1.51 shuts its shared callback completion queue down when the
  // last channel goes and makes a new one for the next channel; that hand-over
  // can trip an internal reference-count assertion. One channel kept for the
  // whole run keeps the first queue alive between the two sides.
  static const std::shared_ptr<grpc::Channel> keep_callback_queue =
      grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  PlatformProcess platform;
  Side library;
  Side raw;
  for (auto _ : state) {
    raw = measure(duration, output_bytes, [&](const std::atomic<bool>& stop) {
      return run_raw(platform, output_bytes, stop);
    });
    library = measure(duration, output_bytes, [&](const std::atomic<bool>& stop) {
      return run_library(platform, output_bytes, stop);
    });
  }
  state.counters["library_items_per_s"] = library.items_per_second;
  state.counters["raw_items_per_s"] = raw.items_per_second;
  state.counters["ratio"] = raw.items_per_second > 0 ? library.items_per_second / raw.items_per_second : 0;
  state.counters["library_cpu_us_per_item"] = library.cpu_per_item_us;
  state.counters["raw_cpu_us_per_item"] = raw.cpu_per_item_us;
  if (output_bytes > 0) {
    state.counters["library_peak_rss_over_payload"] = library.peak_over_payload;
    state.counters["raw_peak_rss_over_payload"] = raw.peak_over_payload;
  }
}

void BM_SmallItems(benchmark::State& state) { run_side_by_side(state, 0, std::chrono::seconds(5)); }
BENCHMARK(BM_SmallItems)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_64MiBOutputs(benchmark::State& state) { run_side_by_side(state, kBigOutput, std::chrono::seconds(8)); }
BENCHMARK(BM_64MiBOutputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
