// A local platform for trying a runner: hands out work items, checks the
// answers, prints a summary, then serves on until SIGTERM or SIGINT.
//
//   demo_platform [--port 0] [--port-file PATH] [--predict 20] [--generate 10]
//                 [--stream 5] [--timeout 120] [--endless 0] [--check 1]
//                 [--input-bytes 0] [--inputs-per-item 2] [--show-answers 0]
//                 [--counter-file PATH]
//
// Prints "listening on 127.0.0.1:PORT" (and writes PORT to --port-file), then,
// once a runner has opened a work stream and every item is answered (or
// --timeout seconds passed, or SIGTERM or SIGINT came first), the first
// --show-answers answers of each kind (one line each: item id, status, each
// output's data) and the summary: items sent, answered and failed, and the
// time from the first item handed out to the last answer; then "done".
// `--check 0` does not compare the answers' texts with an echo's (for a
// model that does not echo its inputs): an item answered with SUCCESS
// outputs, on a call that the runner ended by closing its side, counts as
// answered. It serves on until SIGTERM or SIGINT, then exits with status 0
// when every item was answered correctly, 1 otherwise, and 2 (with a usage
// line) for an unknown option or a value that is not a non-negative integer.
//
// With --counter-file, PATH (a file of at least `sizeof(SharedCounters)`
// bytes, made by the caller) is mapped shared and the platform adds every
// judged item to its counters as it goes: a benchmark in another process reads
// the answered count live, without asking the platform.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "demo_platform.h"
#include "shared_counters.h"

namespace {

constexpr const char* kUsage =
    "usage: demo_platform [--port 0] [--port-file PATH] [--predict 20] [--generate 10] [--stream 5]\n"
    "                     [--timeout 120] [--endless 0] [--check 1] [--input-bytes 0] [--inputs-per-item 2]\n"
    "                     [--show-answers 0] [--counter-file PATH]\n";

bool is_count(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Fills `args` from the command line; false (after a message) when it is not
// usable.
bool parse_args(int argc, char** argv, std::map<std::string, std::string>& args) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    const bool is_path = name == "--port-file" || name == "--counter-file";
    if (!args.contains(name) && !is_path) {
      std::cerr << "demo_platform: unknown option '" << name << "'\n";
      return false;
    }
    if (i + 1 >= argc) {
      std::cerr << "demo_platform: option " << name << " needs a value\n";
      return false;
    }
    const std::string value = argv[i + 1];
    if (!is_path && !is_count(value)) {
      std::cerr << "demo_platform: option " << name << " needs a non-negative integer, got '" << value << "'\n";
      return false;
    }
    args[name] = value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--port", "0"},       {"--predict", "20"},   {"--generate", "10"},
                                          {"--stream", "5"},     {"--timeout", "120"},  {"--endless", "0"},
                                          {"--check", "1"},      {"--input-bytes", "0"}, {"--inputs-per-item", "2"},
                                          {"--show-answers", "0"}, {"--counter-file", ""}};
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (!parse_args(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }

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
  plan.inputs_per_item = std::stoi(args["--inputs-per-item"]);
  plan.show_answers = std::stoull(args["--show-answers"]);
  std::optional<examples::SharedCountersMapping> counters;
  if (!args["--counter-file"].empty()) {
    counters.emplace(args["--counter-file"]);
    plan.on_judged = [shared = counters->get()](std::int64_t answered, std::int64_t failed) {
      shared->answered.fetch_add(answered, std::memory_order_relaxed);
      shared->failed.fetch_add(failed, std::memory_order_relaxed);
    };
  }
  examples::DemoPlatform platform(plan);
  int port = 0;
  try {
    port = platform.start(std::stoi(args["--port"]));
  } catch (const std::exception& e) {
    std::cerr << "demo_platform: " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  if (args.contains("--port-file")) std::ofstream(args["--port-file"]) << port << "\n";

  // SIGTERM or SIGINT ends the platform whenever it comes: before every item
  // is answered (a runner that died early), the summary is printed at once.
  std::atomic<bool> stopped{false};
  std::thread stop_waiter([&platform, &stopped, stop_signals] {
    int signum = 0;
    sigwait(&stop_signals, &signum);
    stopped = true;
    platform.shutdown();
  });
  if (plan.endless) {
    stop_waiter.join();
    return 0;
  }
  const bool complete = platform.wait_all_done(std::chrono::seconds(std::stoi(args["--timeout"])));
  const examples::DemoPlatform::Summary s = platform.summary();
  for (const std::string& line : platform.shown_answers()) std::cout << "answer " << line << "\n";
  std::cout << fmt::format("items sent: {}\nitems answered: {}\nitems failed: {}\ntime: {:.3f} s\n", s.sent,
                           s.answered, s.failed, s.elapsed.count());
  if (!complete) std::cout << (stopped ? "stopped" : "timed out") << " before every item was answered\n";
  std::cout << "done" << std::endl;

  stop_waiter.join();
  return complete && s.failed == 0 ? 0 : 1;
}
