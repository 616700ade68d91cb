// The echo runner as a program: serves work until SIGTERM, then exits with
// status 0.
//
// The platform connection comes from the environment (BREVANTA_API_BASE,
// BREVANTA_PAT, BREVANTA_USER_ID); the runner's identity and shape from the
// command line (see kUsage). `--help` prints the usage and exits 0; an
// unknown option or a malformed value prints it and exits 2; a runner that
// cannot be made (a bad environment variable, say) exits 1.
//
// The health server answers the orchestrator's probes on `--health-port`
// (0: a port the system picks; "none": no server); the port it serves is
// logged. The delays make the echo as slow as a real model; the process
// tests use them to signal the runner while items are in flight.
#include <charconv>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/utils/health.h"
#include "echo_runner.h"

namespace {

constexpr const char* kUsage =
    "usage: echo_runner --runner-id R --nodepool-id N --compute-cluster-id C [--num-parallel-polls 4]\n"
    "                   [--health-port 8080 (0: a port the system picks; none: no health server)]\n"
    "                   [--predict-delay-ms 0] [--output-delay-ms 0 (before each generate and stream output)]\n"
    "                   [--generate-outputs 3]\n";

// A whole number in [0, `max`] written in decimal digits only, or nullopt.
std::optional<int> parse_count(const std::string& text, int max) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

struct Args {
  brevanta_protocol::BaseRunnerOptions options;
  std::optional<int> health_port = 8080;  // nullopt: no health server
  examples::EchoPace pace;
};

// The command line as `Args`; nullopt (after a message) when it is not
// usable.
std::optional<Args> parse_args(int argc, char** argv) {
  std::map<std::string, std::string> values{{"--runner-id", ""},          {"--nodepool-id", ""},
                                            {"--compute-cluster-id", ""}, {"--num-parallel-polls", "4"},
                                            {"--health-port", "8080"},    {"--predict-delay-ms", "0"},
                                            {"--output-delay-ms", "0"},   {"--generate-outputs", "3"}};
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!values.contains(name)) {
      std::cerr << "echo_runner: unknown option '" << name << "'\n";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      std::cerr << "echo_runner: option " << name << " needs a value\n";
      return std::nullopt;
    }
    values[name] = argv[i + 1];
  }
  for (const char* name : {"--runner-id", "--nodepool-id", "--compute-cluster-id"}) {
    if (values[name].empty()) {
      std::cerr << "echo_runner: option " << name << " is required\n";
      return std::nullopt;
    }
  }
  // The numbers, each with its largest value ("none" is a health port too).
  const std::pair<std::string, int> limits[] = {{"--num-parallel-polls", 1'000'000},
                                                {"--health-port", 65535},
                                                {"--predict-delay-ms", 1'000'000'000},
                                                {"--output-delay-ms", 1'000'000'000},
                                                {"--generate-outputs", 1'000'000'000}};
  std::map<std::string, int> numbers;
  for (const auto& [name, max] : limits) {
    if (name == "--health-port" && values[name] == "none") continue;
    const std::optional<int> value = parse_count(values[name], max);
    if (!value) {
      std::cerr << "echo_runner: option " << name << " needs a whole number from 0 to " << max << ", got '"
                << values[name] << "'\n";
      return std::nullopt;
    }
    numbers[name] = *value;
  }
  Args args;
  args.options.runner_id = values["--runner-id"];
  args.options.nodepool_id = values["--nodepool-id"];
  args.options.compute_cluster_id = values["--compute-cluster-id"];
  args.options.num_parallel_polls = numbers["--num-parallel-polls"];
  args.health_port = numbers.contains("--health-port") ? std::optional<int>(numbers["--health-port"]) : std::nullopt;
  args.pace.predict_delay = std::chrono::milliseconds(numbers["--predict-delay-ms"]);
  args.pace.output_delay = std::chrono::milliseconds(numbers["--output-delay-ms"]);
  args.pace.generate_outputs = numbers["--generate-outputs"];
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  std::optional<Args> args = parse_args(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    examples::EchoRunner runner(std::move(args->options), args->pace);

    // Called when the platform cancels an item, when the runner stops with
    // the item's call still open, and when the item's call ended before its
    // answer (the runner logs why): the model ends its work on the item at
    // its next output instead of computing outputs nobody takes.
    brevanta_protocol::register_item_abort_callback([&runner](const std::string& item_id) {
      runner.logger->info("Aborting item %s", item_id);
      runner.abort_item(item_id);
    });
    if (args->health_port) {
      brevanta_protocol::HealthServerOptions health;
      // The process logger outlives the runner, which a quick SIGTERM may end
      // before the server is up.
      health.on_serving = [logger = runner.logger](int port) {
        logger->info("Health server listening on port %d", port);
      };
      // A port that cannot be bound is logged at error level; the runner
      // serves on without probes.
      brevanta_protocol::start_health_server_thread(*args->health_port, "", health);
    }
    // The model is loaded: ready for work.
    brevanta_protocol::HealthProbeRequestHandler::is_startup = true;
    brevanta_protocol::HealthProbeRequestHandler::is_ready = true;

    runner.start();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "echo_runner: " << e.what() << "\n";
    return 1;
  }
}
