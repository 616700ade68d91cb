// The echo runner with a model that takes its time: each predict writes
// "predict started" to standard error and then sleeps before it answers. The
// process tests use it to stop a runner whose model is stuck in a call.
//
//   slow_echo_runner --runner-id R --nodepool-id N --compute-cluster-id C
//                    --num-parallel-polls P --predict-sleep-ms MS
//
// The platform connection comes from the environment, as for the echo runner;
// no health server.
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include "echo_runner.h"

namespace {

class SlowEchoRunner : public examples::EchoRunner {
 public:
  SlowEchoRunner(brevanta_protocol::BaseRunnerOptions options, std::chrono::milliseconds sleep)
      : EchoRunner(std::move(options)), sleep_(sleep) {}
  ~SlowEchoRunner() override { release_process_hooks(); }

  brevanta::api::RunnerItemOutput runner_item_predict(const brevanta::api::RunnerItem& request) override {
    std::fprintf(stderr, "predict started\n");
    std::this_thread::sleep_for(sleep_);
    return examples::echo(request, "");
  }

 private:
  const std::chrono::milliseconds sleep_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--num-parallel-polls", "2"}, {"--predict-sleep-ms", "20000"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  try {
    brevanta_protocol::BaseRunnerOptions options;
    options.runner_id = args["--runner-id"];
    options.nodepool_id = args["--nodepool-id"];
    options.compute_cluster_id = args["--compute-cluster-id"];
    options.num_parallel_polls = std::stoll(args["--num-parallel-polls"]);
    options.base_url = "";
    SlowEchoRunner runner(std::move(options), std::chrono::milliseconds(std::stoll(args["--predict-sleep-ms"])));
    runner.start();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slow_echo_runner: %s\n", e.what());
    return 1;
  }
}
