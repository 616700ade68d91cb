// The echo runner as a program: serves work until SIGTERM, then exits with
// status 0.
//
// The platform connection comes from the environment (BREVANTA_API_BASE,
// BREVANTA_PAT, BREVANTA_USER_ID); the runner's identity and shape from the
// command line:
//
//   echo_runner --runner-id R --nodepool-id N --compute-cluster-id C
//               [--num-parallel-polls 4] [--health-port 8080 (0: none)]
//               [--predict-delay-ms 0]
//
// A predict delay makes each predict item take that long, as a real model
// would; the process tests use it to signal the runner while items are in
// flight.
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/utils/health.h"
#include "echo_runner.h"

namespace {

// The echo runner whose predict items each take `delay`.
class SlowEchoRunner final : public examples::EchoRunner {
 public:
  SlowEchoRunner(brevanta_protocol::BaseRunnerOptions options, std::chrono::milliseconds delay)
      : EchoRunner(std::move(options)), delay_(delay) {}
  ~SlowEchoRunner() override { release_process_hooks(); }

  examples::RunnerItemOutput runner_item_predict(const examples::RunnerItem& request) override {
    logger->info("Predict of item %s started", brevanta_protocol::get_item_id().value_or("?"));
    std::this_thread::sleep_for(delay_);
    return EchoRunner::runner_item_predict(request);
  }

 private:
  const std::chrono::milliseconds delay_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{
      {"--num-parallel-polls", "4"}, {"--health-port", "8080"}, {"--predict-delay-ms", "0"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !args.contains("--runner-id")) {
    std::cerr << "usage: echo_runner --runner-id R --nodepool-id N --compute-cluster-id C "
                 "[--num-parallel-polls 4] [--health-port 8080] [--predict-delay-ms 0]\n";
    return 2;
  }
  try {
    brevanta_protocol::BaseRunnerOptions options;
    options.runner_id = args["--runner-id"];
    options.nodepool_id = args["--nodepool-id"];
    options.compute_cluster_id = args["--compute-cluster-id"];
    options.num_parallel_polls = std::stoll(args["--num-parallel-polls"]);
    const int health_port = std::stoi(args["--health-port"]);
    const std::chrono::milliseconds predict_delay(std::stoll(args["--predict-delay-ms"]));
    std::unique_ptr<examples::EchoRunner> model =
        predict_delay.count() > 0 ? std::make_unique<SlowEchoRunner>(std::move(options), predict_delay)
                                  : std::make_unique<examples::EchoRunner>(std::move(options));
    examples::EchoRunner& runner = *model;

    brevanta_protocol::register_item_abort_callback([&runner](const std::string& item_id) {
      runner.logger->info("Item %s was cancelled", item_id);
    });
    if (health_port != 0) brevanta_protocol::start_health_server_thread(health_port);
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
