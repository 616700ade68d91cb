// What a runner costs while none of its calls can move, side by side for
// runner programs built from different trees (say the one before a change and
// the one after), in one run.
//
//   stream_driver_cost [LABEL=ECHO_RUNNER ...]
//       (default: this tree's echo runner, labelled "this")
//
// Each runner program (the example echo runner, or one with its command line)
// runs as a child process with 4 workers and the control connection off, so
// that nothing but its work loop polls its sockets, against a platform served
// by this process. Scenarios:
//   idle     every work stream is held open without an item;
//   flow     each worker gets a generate item whose first output (the echo of
//            a BREVANTA_COST_OUTPUT_MIB, default 32, MiB input) the platform
//            does not read, with HTTP/2 window growth off; the model then works
//            (the echo's output delay) while that write is held by flow
//            control. After the window the platform reads, and the time until
//            every output has arrived is given (the runner's transport must
//            still move at once when the platform reads);
//   ending   predict items on calls the platform reads but never ends: the
//            runner answers until `max_ending_calls` (256) answered calls wait
//            for their end, then waits for room.
// Once a scenario has settled, a window of BREVANTA_COST_SECONDS (default 10)
// is measured from /proc: the wake-ups (voluntary and involuntary context
// switches) per second and the CPU time (share of one core) of the whole
// process and of its "stream-driver" thread. For more than one runner, each
// figure of a later runner is also given as a ratio to the first's.
// BREVANTA_COST_THREADS (set) also prints each thread's figures.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"
#include "runtime/child_process.h"

namespace {

namespace api = brevanta::api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
// The echo's delay before each generate output: the first output comes this
// long after the item, and the model then works as long again.
constexpr auto kOutputDelay = 25s;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

enum class Scenario { kIdle, kFlow, kEnding };

const char* name_of(Scenario s) { return s == Scenario::kIdle ? "idle" : s == Scenario::kFlow ? "flow" : "ending"; }

// The platform: a synchronous server (one thread per call; its cost is not
// measured).
class Platform final : public api::Platform::Service {
 public:
  Platform(Scenario scenario, std::size_t output_bytes) : scenario_(scenario), output_bytes_(output_bytes) {}

  grpc::Status ProcessRunnerItems(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<api::MultiRunnerItemResponse, api::PostRunnerItemOutputsRequest>* stream) override {
    api::PostRunnerItemOutputsRequest request;
    if (!stream->Read(&request)) return grpc::Status::OK;
    calls.fetch_add(1);
    const bool give_item = scenario_ == Scenario::kEnding || (scenario_ == Scenario::kFlow && items.load() < kWorkers);
    if (give_item) {
      const int n = items.fetch_add(1);
      api::MultiRunnerItemResponse response;
      response.mutable_status()->set_code(api::SUCCESS);
      api::RunnerItem* item = response.add_runner_items();
      item->set_id("item-" + std::to_string(n));
      const bool flow = scenario_ == Scenario::kFlow;
      item->mutable_processing_info()->set_runner_method_type(flow ? api::UNARY_STREAMING : api::UNARY_UNARY);
      auto* input = item->mutable_post_model_outputs_request()->add_inputs();
      input->set_id("input-0");
      input->mutable_data()->mutable_text()->set_raw(flow ? std::string(output_bytes_, 'x') : "x");
      stream->Write(response);
      items_sent.fetch_add(1);
      last_item_sent = Clock::now();
      if (flow) {
        // Nothing is read until after the measured window, so the output
        // stays under flow control; then the time it takes to arrive.
        while (!read_now.load() && !context->IsCancelled() && !stopping.load()) std::this_thread::sleep_for(10ms);
        if (read_now.load() && stream->Read(&request)) {
          const auto took = Clock::now() - read_from.load();
          std::lock_guard lock(mu);
          slowest_output = std::max(slowest_output, took);
          ++outputs;
        }
      } else {
        while (stream->Read(&request)) {
        }
        half_closed.fetch_add(1);
      }
    }
    // Held open until the runner ends the call.
    while (!context->IsCancelled() && !stopping.load()) std::this_thread::sleep_for(50ms);
    return grpc::Status::OK;
  }

  std::atomic<int> calls{0};
  std::atomic<int> items{0};
  std::atomic<int> half_closed{0};
  std::atomic<int> items_sent{0};  // written to the runner (a large item takes a while)
  std::atomic<Clock::time_point> last_item_sent{};
  std::atomic<bool> stopping{false};
  // flow: the platform reads from `read_from` on.
  std::atomic<bool> read_now{false};
  std::atomic<Clock::time_point> read_from{};
  std::mutex mu;
  Clock::duration slowest_output{};  // guarded by mu; the longest an output took to arrive once read
  int outputs = 0;                   // guarded by mu

 private:
  const Scenario scenario_;
  const std::size_t output_bytes_;
};

// A thread's counters, from /proc.
struct ThreadSample {
  std::string name;
  long long switches = 0;
  double cpu_seconds = 0;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<int, ThreadSample> sample(int pid) {
  std::map<int, ThreadSample> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return threads;
  while (dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = dir + "/" + entry->d_name;
    ThreadSample s;
    std::istringstream status(read_file(task + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) s.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
    std::istringstream schedstat(read_file(task + "/schedstat"));
    long long ns = 0;
    schedstat >> ns;
    s.cpu_seconds = static_cast<double>(ns) / 1e9;
    threads[std::atoi(entry->d_name)] = s;
  }
  ::closedir(d);
  return threads;
}

struct Figures {
  double wakeups = 0;         // per second, every thread
  double cpu = 0;             // share of one core, every thread
  double driver_wakeups = 0;  // the "stream-driver" thread's
  double driver_cpu = 0;
  std::string note;
};

// The difference between two samples over `seconds`: threads present in both,
// plus the whole of threads that began in between.
Figures difference(const std::map<int, ThreadSample>& a, const std::map<int, ThreadSample>& b, double seconds) {
  Figures f;
  for (const auto& [tid, end] : b) {
    const auto it = a.find(tid);
    const long long switches = end.switches - (it != a.end() ? it->second.switches : 0);
    const double cpu = end.cpu_seconds - (it != a.end() ? it->second.cpu_seconds : 0);
    f.wakeups += static_cast<double>(switches);
    f.cpu += cpu;
    if (end.name == "stream-driver") {
      f.driver_wakeups += static_cast<double>(switches);
      f.driver_cpu += cpu;
    }
  }
  if (std::getenv("BREVANTA_COST_THREADS") != nullptr) {
    // Each thread's own figures, for finding where the cost is.
    for (const auto& [tid, end] : b) {
      const auto it = a.find(tid);
      const long long switches = end.switches - (it != a.end() ? it->second.switches : 0);
      const double cpu = end.cpu_seconds - (it != a.end() ? it->second.cpu_seconds : 0);
      std::printf("    thread %-7d %-16s %10.1f wakeups/s %7.2f %% CPU\n", tid, end.name.c_str(),
                  static_cast<double>(switches) / seconds, cpu * 100 / seconds);
    }
  }
  f.wakeups /= seconds;
  f.cpu /= seconds;
  f.driver_wakeups /= seconds;
  f.driver_cpu /= seconds;
  return f;
}

Figures measure(const std::string& runner, Scenario scenario, std::chrono::seconds window) {
  const std::size_t output_bytes = static_cast<std::size_t>(env_int("BREVANTA_COST_OUTPUT_MIB", 32)) << 20;
  Platform platform(scenario, output_bytes);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.RegisterService(&platform);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();

  ::setenv("BREVANTA_API_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("BREVANTA_PAT", "cost-pat", 1);
  ::setenv("BREVANTA_USER_ID", "cost-user", 1);
  ::setenv("BREVANTA_CONTROL_CHANNEL_ENABLE", "false", 1);
  runtime::SpawnOptions options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.stdin_null = true;
  std::vector<std::string> args{runner, "--runner-id", "cost-runner", "--nodepool-id", "cost-pool",
                                "--compute-cluster-id", "cost-cluster", "--num-parallel-polls",
                                std::to_string(kWorkers), "--health-port", "none"};
  if (scenario == Scenario::kFlow) {
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kOutputDelay).count();
    for (const std::string& arg : {std::string("--output-delay-ms"), std::to_string(delay_ms),
                                   std::string("--generate-outputs"), std::string("2")}) {
      args.push_back(arg);
    }
  }
  runtime::ChildProcess child = runtime::ChildProcess::spawn(args, options);

  // Until the scenario has settled.
  const auto started = Clock::now();
  Figures f;
  auto settled = [&] {
    switch (scenario) {
      case Scenario::kIdle:
        return Clock::now() - started > 3s;
      case Scenario::kFlow:
        // The first outputs come `kOutputDelay` after the items (made and
        // queued within a few seconds: 32 MiB each); the window ends well
        // before the second ones.
        return platform.items_sent.load() >= kWorkers && Clock::now() > platform.last_item_sent.load() + kOutputDelay + 5s;
      case Scenario::kEnding:
        return platform.half_closed.load() >= 256 + kWorkers - 1 && Clock::now() - started > 3s;
    }
    return true;
  };
  while (!settled()) {
    if (Clock::now() - started > 120s) {
      f.note = "did not settle";
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (f.note.empty()) {
    if (scenario == Scenario::kEnding) std::this_thread::sleep_for(1s);
    const auto a = sample(child.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const auto b = sample(child.pid());
    f = difference(a, b, std::chrono::duration<double>(Clock::now() - t0).count());
    if (scenario == Scenario::kEnding) f.note = std::to_string(platform.half_closed.load()) + " answered calls";
    if (scenario == Scenario::kFlow) {
      // Now the platform reads: how long until every output has arrived.
      platform.read_from = Clock::now();
      platform.read_now = true;
      const auto deadline = Clock::now() + 60s;
      for (;;) {
        {
          std::lock_guard lock(platform.mu);
          if (platform.outputs >= kWorkers) {
            char text[96];
            std::snprintf(text, sizeof text, "all %d outputs arrived within %.2f s of the read", kWorkers,
                          std::chrono::duration<double>(platform.slowest_output).count());
            f.note = text;
            break;
          }
        }
        if (Clock::now() > deadline) {
          f.note = "the outputs did not all arrive within 60 s of the read";
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  child.terminate();
  if (!child.wait(20s)) child.kill();
  platform.stopping = true;
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> runners;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: stream_driver_cost [LABEL=ECHO_RUNNER ...]\n");
      return 2;
    }
    runners.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (runners.empty()) runners.emplace_back("this", BREVANTA_ECHO_RUNNER);
  ::signal(SIGPIPE, SIG_IGN);
  const auto window = std::chrono::seconds(std::max(1, env_int("BREVANTA_COST_SECONDS", 10)));
  std::printf("load average: %s", read_file("/proc/loadavg").c_str());
  std::printf("%-8s %-10s %12s %8s %14s %10s  %s\n", "scenario", "runner", "wakeups/s", "CPU %", "driver wk/s",
              "driver %", "note");
  for (Scenario scenario : {Scenario::kIdle, Scenario::kFlow, Scenario::kEnding}) {
    std::optional<Figures> first;
    for (const auto& [label, path] : runners) {
      const Figures f = measure(path, scenario, window);
      std::printf("%-8s %-10s %12.1f %8.2f %14.1f %10.2f  %s\n", name_of(scenario), label.c_str(), f.wakeups,
                  f.cpu * 100, f.driver_wakeups, f.driver_cpu * 100, f.note.c_str());
      if (!first) {
        first = f;
      } else {
        auto r = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("%-8s %-10s %12.3f %8.3f %14.3f %10.3f  (ratio to %s)\n", "", "", r(f.wakeups, first->wakeups),
                    r(f.cpu, first->cpu), r(f.driver_wakeups, first->driver_wakeups), r(f.driver_cpu, first->driver_cpu),
                    runners.front().first.c_str());
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
