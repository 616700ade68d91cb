// Items per second through a runner with 4 workers, side by side with a raw
// synchronous gRPC client that replays the same protocol (one call per item:
// opening request, item, output, end of the request side) at the same
// concurrency, against the same local platform.
//
// The platform runs as a child process: its CPU time is counted for neither
// side (it is reported on its own), and the CPU time, context switches and
// memory measured here are the client side's alone. Answered items are
// counted by the platform, for both sides alike: an item counts once an
// output request for it, with a SUCCESS status and one output, has reached
// the platform (the platform re-issues an item whose call ended unanswered,
// so a broken send path shows as a low rate, never as a healthy one).
//
// The two sides run alternately (raw, runner, raw, runner, ...), by default 5
// pairs. Each run starts its side, lets it warm up until items flow, then
// measures a fixed window on the same clocks for both (wall time, the
// process's CPU time and context switches, the platform's answered count and
// CPU time), then stops the side. Building and stopping the runner fall
// outside the window, as the raw client's set-up does.
//
//   small items: echo items with two short inputs; reports, per pair and as
//          medians of the per-pair figures: items/s of both and their ratio
//          (goal >= 0.95), CPU per item of both and their ratio (goal <= 1.2),
//          context switches per item of both;
//   64 MiB outputs: each item is answered with one 64 MiB output; the same,
//          and the peak resident memory over the payload in flight (4 outputs
//          at once) for both.
//
// Environment: BREVANTA_BENCH_PAIRS (default 5), BREVANTA_BENCH_SECONDS (the
// measured window per run; default 5 for small items, 8 for 64 MiB outputs),
// BREVANTA_BENCH_SIDE ("raw" or "runner": run that side only, for profiling;
// the ratios are then 0), BREVANTA_BENCH_RAW_DEADLINE (default 1: the raw
// client sets the runner's call deadline, as the protocol asks; 0: none).
// The per-pair table goes to standard output, with the load average.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/base_runner.h"
#include "examples/echo_runner.h"
#include "examples/shared_counters.h"
#include "runtime/child_process.h"

namespace {

using brevanta::api::PostRunnerItemOutputsRequest;
using brevanta::api::RunnerItem;
using brevanta::api::RunnerItemOutput;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr std::size_t kBigOutput = 64u << 20;
// A run's warm-up: at least this long, and until this many items were answered.
constexpr auto kWarmUp = std::chrono::milliseconds(700);
constexpr std::int64_t kWarmUpItems = 4;
// A side that answers nothing gives up its warm-up after this long (and is
// then measured, reporting its rate as it is).
constexpr auto kWarmUpLimit = std::chrono::seconds(10);

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  double five = 0;
  double fifteen = 0;
  in >> one >> five >> fifteen;
  return fmt::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

// The platform, as a child process serving endless predict items and counting
// answered items in a file mapped shared with this process.
class PlatformProcess {
 public:
  PlatformProcess() {
    const std::string base = "/tmp/brevanta-bench-" + std::to_string(::getpid());
    const std::string port_file = base + "-port";
    counter_file_ = base + "-counters";
    std::remove(port_file.c_str());
    counters_.emplace(counter_file_, /*create=*/true);
    runtime::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    options.stdin_null = true;
    // Predict items only: the platform's finite jobs (generate and stream
    // items among them) are switched off, as the raw client answers every
    // item with one output.
    child_.emplace(runtime::ChildProcess::spawn({BREVANTA_DEMO_PLATFORM, "--endless", "1", "--check", "0",
                                                 "--predict", "0", "--generate", "0", "--stream", "0",
                                                 "--port-file", port_file, "--counter-file", counter_file_},
                                                options));
    for (int i = 0; i < 500 && port_ == 0; ++i) {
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
    std::remove(counter_file_.c_str());
  }
  PlatformProcess(const PlatformProcess&) = delete;
  PlatformProcess& operator=(const PlatformProcess&) = delete;

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::int64_t answered() const { return counters_->get()->answered.load(std::memory_order_relaxed); }
  std::int64_t failed() const { return counters_->get()->failed.load(std::memory_order_relaxed); }

  // The platform process's CPU time (user + system), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold spaces) in parentheses.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string counter_file_;
  std::optional<examples::SharedCountersMapping> counters_;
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

class BenchRunner final : public examples::EchoRunner {
 public:
  BenchRunner(brevanta_protocol::BaseRunnerOptions options, std::size_t output_bytes)
      : EchoRunner(std::move(options)), output_bytes_(output_bytes) {}
  ~BenchRunner() override { release_process_hooks(); }
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override { return answer(request, output_bytes_); }

 private:
  std::size_t output_bytes_;
};

// This process's resource use so far.
struct Usage {
  double cpu_seconds = 0;
  double system_seconds = 0;
  std::int64_t context_switches = 0;  // voluntary and involuntary, every thread
};

Usage process_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {secs(usage.ru_utime) + secs(usage.ru_stime), secs(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// Resets the peak resident set size, so each run measures its own peak.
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

// One measured run of one side.
struct Run {
  std::int64_t items = 0;   // answered in the window, as the platform counted them
  std::int64_t failed = 0;  // answered wrongly in the window
  double seconds = 0;
  double cpu_seconds = 0;
  double system_seconds = 0;
  std::int64_t context_switches = 0;
  double platform_cpu_seconds = 0;
  double peak_over_payload = 0;

  double items_per_second() const { return seconds > 0 ? static_cast<double>(items) / seconds : 0; }
  double cpu_us_per_item() const { return items > 0 ? cpu_seconds * 1e6 / static_cast<double>(items) : 0; }
  double system_us_per_item() const { return items > 0 ? system_seconds * 1e6 / static_cast<double>(items) : 0; }
  double switches_per_item() const {
    return items > 0 ? static_cast<double>(context_switches) / static_cast<double>(items) : 0;
  }
  double platform_cpu_us_per_item() const {
    return items > 0 ? platform_cpu_seconds * 1e6 / static_cast<double>(items) : 0;
  }
};

// A side: `start` begins serving, `stop` ends it and returns once it has.
struct SideHooks {
  std::function<void()> start;
  std::function<void()> stop;
};

Run measure(const PlatformProcess& platform, std::size_t output_bytes, Clock::duration window, SideHooks side) {
  reset_peak_rss();
  const double baseline = rss_bytes().second;
  const std::int64_t before_start = platform.answered();
  const auto started = Clock::now();
  side.start();
  while (Clock::now() - started < kWarmUpLimit &&
         (Clock::now() - started < kWarmUp || platform.answered() - before_start < kWarmUpItems)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = Clock::now();
  const Usage u0 = process_usage();
  const double p0 = platform.cpu_seconds();
  const std::int64_t a0 = platform.answered();
  const std::int64_t f0 = platform.failed();
  std::this_thread::sleep_for(window);
  const std::int64_t a1 = platform.answered();
  const std::int64_t f1 = platform.failed();
  const double p1 = platform.cpu_seconds();
  const Usage u1 = process_usage();
  const auto t1 = Clock::now();
  side.stop();
  Run run;
  run.items = a1 - a0;
  run.failed = f1 - f0;
  run.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.cpu_seconds = u1.cpu_seconds - u0.cpu_seconds;
  run.system_seconds = u1.system_seconds - u0.system_seconds;
  run.context_switches = u1.context_switches - u0.context_switches;
  run.platform_cpu_seconds = p1 - p0;
  if (output_bytes > 0) {
    run.peak_over_payload = (rss_bytes().first - baseline) / static_cast<double>(output_bytes * kWorkers);
  }
  return run;
}

// The library: the echo runner with `kWorkers` workers.
class LibrarySide {
 public:
  LibrarySide(const PlatformProcess& platform, std::size_t output_bytes) {
    brevanta_protocol::BaseRunnerOptions options;
    options.runner_id = "bench-runner";
    options.nodepool_id = "bench-pool";
    options.compute_cluster_id = "bench-cluster";
    options.user_id = "bench-user";
    options.pat = "bench-pat";
    options.base_url = "http://" + platform.target();
    options.num_parallel_polls = kWorkers;
    runner_ = std::make_unique<BenchRunner>(std::move(options), output_bytes);
  }
  SideHooks hooks() {
    return {[this] { serving_ = std::thread([this] { runner_->start(); }); },
            [this] {
              runner_->stop();
              serving_.join();
            }};
  }

 private:
  std::unique_ptr<BenchRunner> runner_;
  std::thread serving_;
};

// The raw client: `kWorkers` threads, each replaying one call per item with
// the runner's requests and metadata.
class RawSide {
 public:
  RawSide(const PlatformProcess& platform, std::size_t output_bytes) : output_bytes_(output_bytes) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(1024 * 1024 * 1024);
    args.SetMaxSendMessageSize(1024 * 1024 * 1024);
    stub_ = brevanta::api::Platform::NewStub(
        grpc::CreateCustomChannel(platform.target(), grpc::InsecureChannelCredentials(), args));
  }
  SideHooks hooks() {
    return {[this] {
              for (int w = 0; w < kWorkers; ++w) workers_.emplace_back([this] { serve(); });
            },
            [this] {
              stop_ = true;
              for (auto& t : workers_) t.join();
            }};
  }

 private:
  // A request with the fields the runner puts in each of its requests (the
  // same bytes on the wire, so that both sides send the same protocol).
  static PostRunnerItemOutputsRequest with_identity() {
    PostRunnerItemOutputsRequest request;
    request.mutable_user_app_id()->set_user_id("bench-user");
    request.set_runner_id("bench-runner");
    request.set_nodepool_id("bench-pool");
    request.set_compute_cluster_id("bench-cluster");
    return request;
  }

  void serve() {
    while (!stop_) {
      grpc::ClientContext context;
      context.AddMetadata("x-request-id", "runner-0123456789abcdef0123456789abcdef");
      context.AddMetadata("authorization", "Key bench-pat");
      // The runner's calls carry the protocol's deadline; so do these (unless
      // BREVANTA_BENCH_RAW_DEADLINE=0, to see what the deadline costs).
      if (with_deadline_) {
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::seconds(brevanta_protocol::REQUEST_STREAM_TOTAL_TIMEOUT));
      }
      auto call = stub_->ProcessRunnerItems(&context);
      PostRunnerItemOutputsRequest opening = with_identity();
      opening.set_runner_replica_id("0123456789abcdef0123456789abcdef");
      opening.mutable_status()->set_code(brevanta::api::RUNNER_STREAM_START);
      opening.mutable_status()->set_description("Success");
      call->Write(opening);
      brevanta::api::MultiRunnerItemResponse response;
      if (!call->Read(&response) || response.runner_items_size() != 1) {
        call->Finish();
        continue;
      }
      PostRunnerItemOutputsRequest output = with_identity();
      output.set_runner_item_id(response.runner_items(0).id());
      output.mutable_status()->set_code(brevanta::api::SUCCESS);
      output.mutable_status()->set_description("Success");
      *output.add_runner_item_outputs() = answer(response.runner_items(0), output_bytes_);
      call->Write(output);
      call->WritesDone();
      while (call->Read(&response)) {
      }
      call->Finish();
    }
  }

  std::size_t output_bytes_;
  const bool with_deadline_ = env_int("BREVANTA_BENCH_RAW_DEADLINE", 1) != 0;
  std::unique_ptr<brevanta::api::Platform::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void run_side_by_side(benchmark::State& state, const char* name, std::size_t output_bytes, int default_seconds) {
  brevanta::logging::set_level(brevanta::logging::Level::warning);
  // gRPC C++ 1.51 shuts its shared callback completion queue down when the
  // last channel goes and makes a new one for the next channel; that hand-over
  // can trip an internal reference-count assertion. One channel kept for the
  // whole run keeps the first queue alive between the runs.
  static const std::shared_ptr<grpc::Channel> keep_callback_queue =
      grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  const int pairs = std::max(1, env_int("BREVANTA_BENCH_PAIRS", 5));
  const auto window = std::chrono::seconds(std::max(1, env_int("BREVANTA_BENCH_SECONDS", default_seconds)));
  const char* const only_env = std::getenv("BREVANTA_BENCH_SIDE");
  const std::string only = only_env != nullptr ? only_env : "";
  PlatformProcess platform;

  std::vector<double> rate_ratios, cpu_ratios, raw_rates, lib_rates, raw_cpus, lib_cpus, raw_cs, lib_cs, raw_rss,
      lib_rss;
  bool any_failed = false;
  for (auto _ : state) {
    std::printf("\n%s: %d interleaved pairs, %d workers, %lld s windows; load average at start %s\n", name, pairs,
                kWorkers, static_cast<long long>(window.count()), load_average().c_str());
    std::printf("%-4s %-7s %10s %10s %9s %9s %9s %10s %8s %14s %s\n", "pair", "side", "items", "items/s", "cpu_us/it",
                "sys_us/it", "cs/item", "plat_us/it", "peak/pl", "ratio(rate,cpu)", "load");
    for (int p = 1; p <= pairs; ++p) {
      Run raw;
      Run lib;
      if (only != "runner") {
        RawSide side(platform, output_bytes);
        raw = measure(platform, output_bytes, window, side.hooks());
      }
      if (only != "raw") {
        LibrarySide side(platform, output_bytes);
        lib = measure(platform, output_bytes, window, side.hooks());
      }
      const double rate_ratio = ratio(lib.items_per_second(), raw.items_per_second());
      const double cpu_ratio = ratio(lib.cpu_us_per_item(), raw.cpu_us_per_item());
      for (const auto& [label, run] : {std::pair<const char*, const Run&>{"raw", raw}, {"runner", lib}}) {
        const bool is_lib = &run == &lib;
        if (!only.empty() && only != label) continue;
        std::printf("%-4d %-7s %10lld %10.1f %9.1f %9.1f %9.2f %10.1f %8.2f %14s %s%s\n", p, label,
                    static_cast<long long>(run.items), run.items_per_second(), run.cpu_us_per_item(),
                    run.system_us_per_item(), run.switches_per_item(), run.platform_cpu_us_per_item(), run.peak_over_payload,
                    is_lib ? fmt::format("{:.3f},{:.3f}", rate_ratio, cpu_ratio).c_str() : "",
                    load_average().c_str(), run.failed > 0 ? "  FAILED ITEMS" : (run.items == 0 ? "  NO ITEMS" : ""));
        any_failed = any_failed || run.failed > 0 || run.items == 0;
      }
      std::fflush(stdout);
      rate_ratios.push_back(rate_ratio);
      cpu_ratios.push_back(cpu_ratio);
      raw_rates.push_back(raw.items_per_second());
      lib_rates.push_back(lib.items_per_second());
      raw_cpus.push_back(raw.cpu_us_per_item());
      lib_cpus.push_back(lib.cpu_us_per_item());
      raw_cs.push_back(raw.switches_per_item());
      lib_cs.push_back(lib.switches_per_item());
      raw_rss.push_back(raw.peak_over_payload);
      lib_rss.push_back(lib.peak_over_payload);
    }
    std::printf("%s medians: items/s raw %.1f runner %.1f ratio %.3f | cpu us/item raw %.1f runner %.1f ratio %.3f | "
                "cs/item raw %.2f runner %.2f%s\n",
                name, median(raw_rates), median(lib_rates), median(rate_ratios), median(raw_cpus), median(lib_cpus),
                median(cpu_ratios), median(raw_cs), median(lib_cs), any_failed ? " | SOME RUNS FAILED OR ANSWERED NOTHING" : "");
    std::fflush(stdout);
  }
  if (any_failed) state.SkipWithError("a run answered no item or answered items wrongly (see the table)");
  state.counters["ratio_items_per_s"] = median(rate_ratios);
  state.counters["ratio_cpu_per_item"] = median(cpu_ratios);
  state.counters["raw_items_per_s"] = median(raw_rates);
  state.counters["library_items_per_s"] = median(lib_rates);
  state.counters["raw_cpu_us_per_item"] = median(raw_cpus);
  state.counters["library_cpu_us_per_item"] = median(lib_cpus);
  state.counters["raw_cs_per_item"] = median(raw_cs);
  state.counters["library_cs_per_item"] = median(lib_cs);
  if (output_bytes > 0) {
    state.counters["raw_peak_rss_over_payload"] = median(raw_rss);
    state.counters["library_peak_rss_over_payload"] = median(lib_rss);
  }
}

void BM_SmallItems(benchmark::State& state) { run_side_by_side(state, "small items", 0, 5); }
BENCHMARK(BM_SmallItems)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_64MiBOutputs(benchmark::State& state) { run_side_by_side(state, "64 MiB outputs", kBigOutput, 8); }
BENCHMARK(BM_64MiBOutputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
