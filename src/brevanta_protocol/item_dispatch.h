// Turning the one work item of a stream cycle into the outputs sent back.
//
// A stream cycle makes one `ItemDispatch` for its item and asks it for a
// lazy output sequence: `predict_iterator` for UNARY_UNARY items (chunked
// predict, or the start / refresh of an auto-annotation task),
// `generate_iterator` for UNARY_STREAMING items (chunks advanced pass by
// pass, each pass merged into one output). A STREAMING_STREAMING item hands
// `single_item_iterator` over the stream's responses to the model's
// `runner_item_stream` instead.
//
// Output sequences hand over `RunnerItemOutput`s, then `END_OF_QUEUE`; a
// consumer that keeps asking after it makes them read (and skip) the further
// items of the response sequence. Nothing runs before the first element is
// asked for. Every failure passes out of the sequence to the cycle, which
// turns it into the item's failure output.
//
// Interrupts: before each model call (a predict chunk, a generate step) the
// sequence checks the main thread's interrupt (`runtime::check_interrupt`):
// a lone worker runs the model on the main thread, where a Ctrl-C cannot end
// the call under way, so it fails the sequence with runtime::Interrupt before
// the next call instead. Elsewhere the check does nothing.
//
// Input permits: every chunk holds one permit of the runner's
// `input_semaphore` per input while the model works on it, so all workers
// together never have more than `max_batch_inputs` inputs inside the entry
// points. A predict chunk holds them for its `runner_item_predict` call; an
// unsplit generate item from its first element until its sequence ends; the
// chunks of a split generate item only around each request for their next
// output (never waiting for permits the item itself holds). Permits are
// returned exactly once, on every path, also when the consumer gives a
// sequence up early.
//
// Threads: one worker thread consumes the sequences of its own dispatch; the
// object must outlive them. Only the primary worker's dispatch touches the
// runner's task table, holding `auto_annotation_tasks_lock` from the task-id
// lookup until the new task's start output has been consumed (the lock is
// released on the consumer's next request or when it gives up the sequence,
// on the same thread).
#pragma once

#include <functional>
#include <string>

#include "brevanta/api/service.pb.h"
#include "brevanta_protocol/utils/constants.h"
#include "runtime/errors.h"
#include "runtime/generator.h"

namespace brevanta_protocol {

class BaseRunner;

// The responses of a work stream: the one that carried the cycle's item,
// then the stream's later ones, and `END_OF_QUEUE` when the platform ended
// the request stream.
using ResponseSequence = runtime::Generator<QueueItem<brevanta::api::MultiRunnerItemResponse>>;
// What the cycle sends: outputs, then `END_OF_QUEUE`.
using OutputSequence = runtime::Generator<QueueItem<brevanta::api::RunnerItemOutput>>;

// The support address that ends the "Expected one item. Please contact "
// message: BREVANTA_SUPPORT_CONTACT, or "support@brevanta.com" when unset
// or empty. Read once.
const std::string& support_contact_address();

// An auto-annotation item that needs a new task arrived once the runner was
// stopping: no task is built or started (no probe, no `ffmpeg`), and no
// output is handed over. The work loop gives the item up unanswered and
// cancels its call, as for an item whose wait for input permits a stop
// ended, so the platform is not told of a task that would be stopped at once.
class TaskNotStartedWhileStopping : public runtime::Error {
 public:
  TaskNotStartedWhileStopping() : Error("The runner is stopping: no auto-annotation task is started") {}
  const char* kind() const noexcept override { return "TaskNotStartedWhileStopping"; }
};

class ItemDispatch {
 public:
  using PredictFunc = std::function<brevanta::api::RunnerItemOutput(const brevanta::api::RunnerItem&)>;
  using GenerateFunc =
      std::function<runtime::Generator<brevanta::api::RunnerItemOutput>(brevanta::api::RunnerItem)>;

  // `is_primary_thread`: true on worker 0 (and on the single worker).
  ItemDispatch(BaseRunner& runner, bool is_primary_thread);
  ItemDispatch(const ItemDispatch&) = delete;
  ItemDispatch& operator=(const ItemDispatch&) = delete;

  // The one item of each response, in order; ends at `END_OF_QUEUE` or with
  // the responses. A response with no item or several prints its text form
  // (credentials blanked) to standard output and fails with
  // runtime::Error "Expected one item. Please contact <address>".
  runtime::Generator<brevanta::api::RunnerItem> single_item_iterator(ResponseSequence multi_runner_item_iterator);

  // Item 0: an auto-annotation request starts, refreshes or replaces its
  // task (primary worker only, else runtime::Error "Auto-annotation
  // tasks can only be handled by the primary runner thread."; once the
  // runner's stop flag is set, a request that would start a task fails with
  // `TaskNotStartedWhileStopping` and leaves the table as it was); otherwise the
  // chunk outputs of `runner_item_predict`, merged into the first one. At
  // most one output, then `END_OF_QUEUE`.
  OutputSequence predict_iterator(ResponseSequence multi_runner_item_iterator);

  // Item 0's chunks, advanced in passes: one merged output per pass that
  // produced one, then `END_OF_QUEUE`.
  OutputSequence generate_iterator(ResponseSequence multi_runner_item_iterator);

  // `func(req)` holding one permit per input of `req` for the call.
  brevanta::api::RunnerItemOutput process_with_semaphore(const brevanta::api::RunnerItem& req, const PredictFunc& func);

  // The elements of `func(req)`. With `hold_between_elements` (the default)
  // the permits are taken at the first request and kept until the sequence
  // ends, fails or is given up; without, they are taken around each request
  // for an element (the call to `func` included) and returned as soon as it
  // returns.
  runtime::Generator<brevanta::api::RunnerItemOutput> process_with_semaphore_streaming(
      brevanta::api::RunnerItem req, GenerateFunc func, bool hold_between_elements = true);

 private:
  OutputSequence auto_annotation_outputs(const brevanta::api::RunnerItem& item);
  // Consumes `item`'s inputs (they move into its chunks).
  brevanta::api::RunnerItemOutput chunked_predict(brevanta::api::RunnerItem&& item);

  BaseRunner& runner_;
  const bool is_primary_thread_;
};

// Appends the outputs of `chunk` to `merged`; when `merged`'s status is a
// success (or unset) and `chunk`'s is a set code other than SUCCESS, `merged`
// takes `chunk`'s status, so a partial failure is never reported as success.
// The outputs move from `chunk` (no copy).
void merge_chunk_output(brevanta::api::RunnerItemOutput& merged, brevanta::api::RunnerItemOutput&& chunk);

}  // namespace brevanta_protocol
