// `EchoRunner`: a model runner that echoes its inputs, the smallest complete
// runner and the code a model author starts from.
//
//   predict   one output per input, with the input's text;
//   generate  three outputs, the k-th with "<input text>-k" per input;
//   stream    one output per incoming item, with that item's input texts.
//
// Every output's status is SUCCESS. Thread-safe: it keeps no state.
#pragma once

#include <string>

#include "brevanta_protocol/base_runner.h"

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

class EchoRunner : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  ~EchoRunner() override { release_process_hooks(); }

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override { return echo(request, ""); }

  runtime::Generator<RunnerItemOutput> runner_item_generate(RunnerItem request) override {
    for (int k = 0; k < 3; ++k) co_yield echo(request, "-" + std::to_string(k));
  }

  runtime::Generator<RunnerItemOutput> runner_item_stream(runtime::Generator<RunnerItem> requests) override {
    for (const RunnerItem& item : requests) co_yield echo(item, "");
  }

  RunnerItemOutput get_runner_item_output_for_status(const brevanta::api::Status& status) override {
    RunnerItemOutput result;
    *result.mutable_multi_output_response()->mutable_status() = status;
    return result;
  }
};

}  // namespace examples
