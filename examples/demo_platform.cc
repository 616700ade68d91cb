// A local platform for trying a runner: hands out work items, checks the
// answers, prints a summary, then serves on until SIGTERM or SIGINT.
//
//   demo_platform [--port 0] [--port-file PATH] [--predict 20] [--generate 10]
//                 [--stream 5] [--timeout 120]
//                 [--endless 0] [--check 1] [--input-bytes 0]
//                 [--counter-file PATH]
//
// Prints "listening on 127.0.0.1:PORT" (and writes PORT to --port-file), then,
// once every item is answered (or --timeout seconds passed), the summary:
// items sent, answered and failed, and the time from the first item handed
// out to the last answer. Exits with status 0 when every item was answered
// correctly, 1 otherwise.
//
// With --counter-file, PATH (a file of at least `sizeof(SharedCounters)`
// bytes, made by the caller) is mapped shared and the platform adds every
// judged item to its counters as it goes: a benchmark in another process reads
// the answered count live, without asking the platform.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "demo_platform.h"
#include "shared_counters.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--port", "0"},     {"--predict", "20"}, {"--generate", "10"},
                                          {"--stream", "5"},   {"--timeout", "120"},
                                          {"--endless", "0"},  {"--check", "1"},     {"--input-bytes", "0"}, {"--counter-file", ""}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];

  // Taken by sigwait below, so block them before any server thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  examples::DemoPlatform::Plan plan;
  plan.predict = std::stoi(args["--predict"]);
  plan.generate = std::stoi(args["--generate"]);
  plan.stream = std::stoi(args["--stream"]);
  plan.endless = args["--endless"] == "1";
  plan.check = args["--check"] != "0";
  plan.input_bytes = std::stoull(args["--input-bytes"]);
  std::optional<examples::SharedCountersMapping> counters;
  if (!args["--counter-file"].empty()) {
    counters.emplace(args["--counter-file"]);
    plan.on_judged = [shared = counters->get()](std::int64_t answered, std::int64_t failed) {
      shared->answered.fetch_add(answered, std::memory_order_relaxed);
      shared->failed.fetch_add(failed, std::memory_order_relaxed);
    };
  }
  examples::DemoPlatform platform(plan);
  const int port = platform.start(std::stoi(args["--port"]));
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  if (args.contains("--port-file")) std::ofstream(args["--port-file"]) << port << "\n";

  if (plan.endless) {
    int signum = 0;
    sigwait(&stop_signals, &signum);
    platform.shutdown();
    return 0;
  }
  const bool complete = platform.wait_all_done(std::chrono::seconds(std::stoi(args["--timeout"])));
  const examples::DemoPlatform::Summary s = platform.summary();
  std::cout << fmt::format("items sent: {}\nitems answered: {}\nitems failed: {}\ntime: {:.3f} s\n", s.sent,
                           s.answered, s.failed, s.elapsed.count());
  if (!complete) std::cout << "timed out before every item was answered\n";
  std::cout << "done" << std::endl;

  int signum = 0;
  sigwait(&stop_signals, &signum);
  platform.shutdown();
  return complete && s.failed == 0 ? 0 : 1;
}
