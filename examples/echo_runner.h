// `EchoRunner`: a model runner that echoes its inputs, the smallest complete
// runner and the code a model author starts from.
//
//   predict   one output per input, with the input's text;
//   generate  `generate_outputs` outputs (3), the k-th with "<input text>-k"
//             per input;
//   stream    one output per incoming item, with that item's input texts.
//
// Every output's status is SUCCESS. `EchoPace` makes it as slow as a real
// model (the process tests use that to signal the runner while items are in
// flight). A generate or stream ends at its next output once its item is
// aborted (`abort_item`, which the program's abort callback calls): that is
// how a model stops early when the platform cancels an item or the runner
// stops.
//
// Thread-safety: the entry points may run on several threads at once;
// `abort_item` may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "item_aborts.h"

namespace examples {

using brevanta::api::RunnerItem;
using brevanta::api::RunnerItemOutput;
using brevanta_protocol::BaseRunner;

// One output per input of `item`, each holding the input's text + `suffix`.
inline RunnerItemOutput echo(const RunnerItem& item, const std::string& suffix) {
  RunnerItemOutput result;
  auto* response = result.mutable_multi_output_response();
  response->mutable_status()->set_code(brevanta::api::SUCCESS);
  for (const auto& input : item.post_model_outputs_request().inputs()) {
    auto* output = response->add_outputs();
    output->mutable_status()->set_code(brevanta::api::SUCCESS);
    output->mutable_data()->mutable_text()->set_raw(input.data().text().raw() + suffix);
  }
  return result;
}

// How long the echo takes, as a stand-in for a model's compute time.
struct EchoPace {
  std::chrono::milliseconds predict_delay{0};  // per predict item
  std::chrono::milliseconds output_delay{0};   // before each generate or stream output
  int generate_outputs = 3;
};

class EchoRunner : public BaseRunner {
 public:
  explicit EchoRunner(brevanta_protocol::BaseRunnerOptions options, EchoPace pace = {})
      : BaseRunner(std::move(options)), pace_(pace) {}
  ~EchoRunner() override { release_process_hooks(); }

  // Ends the work on `item_id` at its next output, when an entry point is on it.
  void abort_item(const std::string& item_id) { aborts_.abort(item_id); }

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    if (pace_.predict_delay.count() > 0) {
      logger->info("Predict of item %s started", brevanta_protocol::get_item_id().value_or("?"));
      std::this_thread::sleep_for(pace_.predict_delay);
    }
    return echo(request, "");
  }

  runtime::Generator<RunnerItemOutput> runner_item_generate(RunnerItem request) override {
    const ItemAborts::Watch watch(aborts_, request.id());
    for (int k = 0; k < pace_.generate_outputs; ++k) {
      // A real model computes its next output here.
      if (watch.aborted_within(pace_.output_delay)) co_return;
      co_yield echo(request, "-" + std::to_string(k));
    }
  }

  runtime::Generator<RunnerItemOutput> runner_item_stream(runtime::Generator<RunnerItem> requests) override {
    // The call's items come under the id of its first one.
    const ItemAborts::Watch watch(aborts_, brevanta_protocol::get_item_id().value_or(""));
    for (const RunnerItem& item : requests) {
      if (watch.aborted_within(pace_.output_delay)) co_return;
      co_yield echo(item, "");
    }
  }

  RunnerItemOutput get_runner_item_output_for_status(const brevanta::api::Status& status) override {
    RunnerItemOutput result;
    *result.mutable_multi_output_response()->mutable_status() = status;
    return result;
  }

 private:
  const EchoPace pace_;
  ItemAborts aborts_;
};

}  // namespace examples
