// A runner program for the process tests of video tasks: it serves work like
// the echo runner, and its model answers every video frame with a concept
// that the test request's task keeps, after a delay.
//
//   video_task_runner --runner-id R --nodepool-id N --compute-cluster-id C
//                     [--num-parallel-polls 2] [--predict-delay-ms 0]
//
// The platform connection and the task settings (ffmpeg arguments, protocol
// whitelist, batch sizes) come from the environment. Each frame's prediction
// logs "Predict of a frame started" first, so a test can wait for a task that
// is inside its model.
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "brevanta_protocol/base_runner.h"

namespace {

namespace api = brevanta::api;

class VideoTaskRunner final : public brevanta_protocol::BaseRunner {
 public:
  VideoTaskRunner(brevanta_protocol::BaseRunnerOptions options, std::chrono::milliseconds delay)
      : BaseRunner(std::move(options)), delay_(delay) {}
  ~VideoTaskRunner() override { release_process_hooks(); }

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    response->mutable_status()->set_code(api::SUCCESS);
    const auto& inputs = request.post_model_outputs_request().inputs();
    if (inputs.empty() || inputs[0].data().image().base64().empty()) return output;
    logger->info("Predict of a frame started");
    std::this_thread::sleep_for(delay_);
    auto* concept_data = response->add_outputs()->mutable_data()->add_concepts();
    concept_data->set_id("c1");
    concept_data->set_value(0.9f);
    return output;
  }

  runtime::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    co_yield runner_item_predict(request);
  }

  runtime::Generator<api::RunnerItemOutput> runner_item_stream(
      runtime::Generator<api::RunnerItem> requests) override {
    for (const api::RunnerItem& item : requests) co_yield runner_item_predict(item);
  }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    api::RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }

 private:
  const std::chrono::milliseconds delay_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--num-parallel-polls", "2"}, {"--predict-delay-ms", "0"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !args.contains("--runner-id")) {
    std::cerr << "usage: video_task_runner --runner-id R --nodepool-id N --compute-cluster-id C "
                 "[--num-parallel-polls 2] [--predict-delay-ms 0]\n";
    return 2;
  }
  try {
    brevanta_protocol::BaseRunnerOptions options;
    options.runner_id = args["--runner-id"];
    options.nodepool_id = args["--nodepool-id"];
    options.compute_cluster_id = args["--compute-cluster-id"];
    options.num_parallel_polls = std::stoll(args["--num-parallel-polls"]);
    VideoTaskRunner runner(std::move(options), std::chrono::milliseconds(std::stoll(args["--predict-delay-ms"])));
    runner.start();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "video_task_runner: " << e.what() << "\n";
    return 1;
  }
}
