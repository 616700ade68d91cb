#include "brevanta_protocol/item_dispatch.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/auto_annotation_task.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/chunked_request.h"
#include "brevanta_protocol/utils/log_safe_text.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/settings.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;

// Holds `n` permits of the runner's semaphore until destroyed; takes none
// when the runner has no semaphore. Logs the release as the permit routines
// promise, whatever the level of extra logging.
class Permits {
 public:
  Permits(BaseRunner& runner, std::int64_t n, const char* release_line) : runner_(runner), n_(n), line_(release_line) {
    if (runner_.input_semaphore) {
      runner_.input_semaphore->acquire(n_);
      held_ = true;
    }
  }
  ~Permits() {
    if (!held_) return;
    runner_.logger->debug(line_, n_);
    runner_.input_semaphore->release(n_);
  }
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

 private:
  BaseRunner& runner_;
  const std::int64_t n_;
  const char* line_;
  bool held_ = false;
};

constexpr const char* kReleaseLine = "Releasing %d permits to semaphore";
constexpr const char* kStreamingReleaseLine = "Releasing %d permits to semaphore after streaming";

bool is_success_code(const api::Status& status) {
  return status.code() == api::SUCCESS || status.code() == api::STATUS_CODE_UNSPECIFIED;
}

}  // namespace

const std::string& support_contact_address() {
  static const std::string address = [] {
    auto value = runtime::get_env("BREVANTA_SUPPORT_CONTACT");
    return value && !value->empty() ? *value : std::string("support@brevanta.com");
  }();
  return address;
}

void merge_chunk_output(api::RunnerItemOutput& merged, api::RunnerItemOutput&& chunk) {
  auto* response = merged.mutable_multi_output_response();
  auto* outputs = chunk.mutable_multi_output_response()->mutable_outputs();
  for (api::Output& output : *outputs) response->mutable_outputs()->Add(std::move(output));
  outputs->Clear();
  const api::Status& chunk_status = chunk.multi_output_response().status();
  if (is_success_code(response->status()) && !is_success_code(chunk_status)) {
    *response->mutable_status() = chunk_status;
  }
}

ItemDispatch::ItemDispatch(BaseRunner& runner, bool is_primary_thread)
    : runner_(runner), is_primary_thread_(is_primary_thread) {}

runtime::Generator<api::RunnerItem> ItemDispatch::single_item_iterator(ResponseSequence multi_runner_item_iterator) {
  for (auto& element : multi_runner_item_iterator) {
    if (element.is_end()) co_return;
    api::MultiRunnerItemResponse& response = element.value();
    if (response.runner_items_size() != 1) {
      const std::string text =
          log_safe_text(response) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      throw runtime::Error("Expected one item. Please contact " + support_contact_address());
    }
    // The response is not looked at again: its item moves on uncopied.
    co_yield std::move(*response.mutable_runner_items(0));
  }
}

api::RunnerItemOutput ItemDispatch::process_with_semaphore(const api::RunnerItem& req, const PredictFunc& func) {
  const std::int64_t n = runner_item_input_count(req);
  runner_.logger->debug("Acquiring %d permits from semaphore", n);
  Permits permits(runner_, n, kReleaseLine);
  // A lone worker runs the model on the main thread, where a Ctrl-C cannot
  // end a model call under way: once one has come, no further call starts.
  runtime::check_interrupt();
  runner_.logger->debug("Running model on chunk of %d inputs", n);
  return func(req);
}

runtime::Generator<api::RunnerItemOutput> ItemDispatch::process_with_semaphore_streaming(api::RunnerItem req,
                                                                                         GenerateFunc func,
                                                                                         bool hold_between_elements) {
  const std::int64_t n = runner_item_input_count(req);
  runner_.logger->debug("Acquiring %d permits from semaphore for streaming", n);
  if (hold_between_elements) {
    Permits permits(runner_, n, kStreamingReleaseLine);
    runner_.logger->debug("Running streaming model on chunk of %d inputs", n);
    for (auto& output : func(std::move(req))) co_yield std::move(output);
    co_return;
  }
  // A chunk of a split item: permits only while the model works on a
  // request, so that the item never waits for permits it holds itself.
  std::optional<runtime::Generator<api::RunnerItemOutput>> outputs;
  while (true) {
    std::optional<api::RunnerItemOutput> next;
    {
      Permits permits(runner_, n, kStreamingReleaseLine);
      if (!outputs) {
        runner_.logger->debug("Running streaming model on chunk of %d inputs", n);
        outputs.emplace(func(std::move(req)));
      }
      next = outputs->next();
    }
    if (!next) co_return;
    co_yield std::move(*next);
  }
}

api::RunnerItemOutput ItemDispatch::chunked_predict(api::RunnerItem&& item) {
  if (!detail::needs_split(item, runner_.max_batch_inputs)) {
    // One chunk, the item itself: no chunk sequence to build.
    return process_with_semaphore(item, [this](const api::RunnerItem& r) { return runner_.runner_item_predict(r); });
  }
  std::function<api::RunnerItemOutput(const api::RunnerItem&)> predict_chunk = [this](const api::RunnerItem& chunk) {
    return process_with_semaphore(chunk, [this](const api::RunnerItem& r) { return runner_.runner_item_predict(r); });
  };
  std::optional<api::RunnerItemOutput> merged;
  for (auto& output : process_chunked_request(std::move(item), runner_.max_batch_inputs, predict_chunk)) {
    if (!merged) {
      merged = std::move(output);
    } else {
      merge_chunk_output(*merged, std::move(output));
    }
  }
  return std::move(*merged);  // the splitting always yields at least one chunk
}

OutputSequence ItemDispatch::auto_annotation_outputs(const api::RunnerItem& item) {
  if (!is_primary_thread_) {
    throw runtime::Error("Auto-annotation tasks can only be handled by the primary runner thread.");
  }
  const api::AutoAnnotationRequest& request = item.auto_annotation_request();
  // The request's secrets are hidden in every line from here on: in the lines
  // about it written before a task (which registers them for its own life)
  // exists, and in those of a refresh or of a start that fails.
  const brevanta::logging::LogSecrets request_secrets(TaskSecrets(request).pieces());
  // Tasks this call drops: declared before the lock so that they go after
  // it is released (a task's destructor joins its thread and waits for its
  // uploads, and must not hold the table meanwhile).
  std::shared_ptr<AutoAnnotationTask> replaced;
  std::shared_ptr<AutoAnnotationTask> failed;
  std::unique_lock lock(runner_.auto_annotation_tasks_lock);
  const std::string task_id = request.task().id();
  runner_.logger->info("Handling auto-annotation task with ID: %s", runner_.auth_helper().redact(task_id));
  auto existing = runner_.auto_annotation_tasks.find(task_id);
  if (existing != runner_.auto_annotation_tasks.end()) {
    std::shared_ptr<AutoAnnotationTask> task = existing->second;
    if (!task->is_done()) {
      task->refresh(item.id(), request);
      co_return;
    }
  }
  // A stopping runner starts no task: its stop would end it at once, after
  // the platform had been told that it started. Checked under the table's
  // lock, which the stop takes after setting the flag: a task that starts
  // before this check is in the table when the stop looks for tasks to stop.
  if (runner_.is_stop) {
    runner_.logger->info("The runner is stopping: not starting auto-annotation task with ID: %s",
                         runner_.auth_helper().redact(task_id));
    throw TaskNotStartedWhileStopping();
  }
  if (existing != runner_.auto_annotation_tasks.end()) {
    existing->second->stop(false);
    replaced = existing->second;  // the table lets go of it below
  }
  if (!runner_.auto_annotation_task_factory) {
    throw runtime::NotImplementedError("Auto-annotation tasks are not supported by this runner.");
  }
  std::shared_ptr<AutoAnnotationTask> task =
      runner_.auto_annotation_task_factory(item.id(), request, runner_, runner_.base());
  api::RunnerItemOutput output;
  try {
    output = task->start();
  } catch (...) {
    // Nothing the constructor started may outlive a task that never ran.
    try {
      task->stop(false);
    } catch (...) {
      runner_.logger->log(brevanta::logging::Level::warning, brevanta::logging::LogOptions{.exc_info = true},
                          "Stopping auto-annotation task '%s' after its failed start raised an exception",
                          runner_.auth_helper().redact(task_id));
    }
    failed = std::move(task);
    throw;
  }
  runner_.auto_annotation_tasks.insert_or_assign(task_id, task);
  // Handed over with the table's lock held: the worker deals with the start
  // output before an abort or a stop can act on the new task.
  co_yield std::move(output);
}

OutputSequence ItemDispatch::predict_iterator(ResponseSequence multi_runner_item_iterator) {
  if (EXTRA_LOGS) runner_.logger->debug("run_iterator");
  int index = 0;
  for (auto& item : single_item_iterator(std::move(multi_runner_item_iterator))) {
    if (index == 0) {
      if (item.request_case() == api::RunnerItem::kAutoAnnotationRequest) {
        for (auto& output : auto_annotation_outputs(item)) co_yield std::move(output);
      } else {
        co_yield chunked_predict(std::move(item));
      }
      co_yield END_OF_QUEUE;
    }
    if (EXTRA_LOGS) runner_.logger->debug("run_iterator just yielded %d", index);
    ++index;
  }
}

OutputSequence ItemDispatch::generate_iterator(ResponseSequence multi_runner_item_iterator) {
  if (EXTRA_LOGS) runner_.logger->debug("generate_iterator");
  bool first = true;
  for (auto& item : single_item_iterator(std::move(multi_runner_item_iterator))) {
    if (!first) continue;
    first = false;
    const bool split = runner_.max_batch_inputs && *runner_.max_batch_inputs > 0 &&
                       runner_item_input_count(item) > *runner_.max_batch_inputs;
    const GenerateFunc generate = [this](api::RunnerItem r) { return runner_.runner_item_generate(std::move(r)); };
    std::vector<runtime::Generator<api::RunnerItemOutput>> chunks;
    if (split) {
      std::function<runtime::Generator<api::RunnerItemOutput>(const api::RunnerItem&)> generate_chunk =
          [this, &generate](const api::RunnerItem& chunk) {
            return process_with_semaphore_streaming(chunk, generate, /*hold_between_elements=*/false);
          };
      for (auto& chunk : process_chunked_request(std::move(item), runner_.max_batch_inputs, generate_chunk)) {
        chunks.push_back(std::move(chunk));
      }
    } else {
      // One chunk, the item itself: it moves to the model uncopied.
      chunks.push_back(process_with_semaphore_streaming(std::move(item), generate, /*hold_between_elements=*/true));
    }
    if (EXTRA_LOGS) runner_.logger->debug("generate_iterator before yield");
    std::vector<bool> active(chunks.size(), true);
    std::size_t active_count = chunks.size();
    while (active_count > 0) {
      std::optional<api::RunnerItemOutput> pass_output;
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (!active[k]) continue;
        runtime::check_interrupt();  // as for a predict chunk: no model step after a Ctrl-C
        std::optional<api::RunnerItemOutput> next = chunks[k].next();
        if (!next) {
          active[k] = false;
          --active_count;
          // An ended chunk gives its frame (and with it any permits) up now.
          chunks[k] = runtime::Generator<api::RunnerItemOutput>();
          continue;
        }
        if (!pass_output) {
          pass_output = std::move(*next);
        } else {
          merge_chunk_output(*pass_output, std::move(*next));
        }
      }
      if (pass_output) {
        co_yield std::move(*pass_output);
        if (EXTRA_LOGS) runner_.logger->debug("generate_iterator AFTER yield");
      }
    }
    chunks.clear();
    if (EXTRA_LOGS) runner_.logger->debug("generate_iterator before yield END_OF_QUEUE");
    co_yield END_OF_QUEUE;
    if (EXTRA_LOGS) runner_.logger->debug("generate_iterator after yield END_OF_QUEUE");
  }
}

}  // namespace brevanta_protocol
