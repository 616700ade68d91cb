// One video auto-annotation task, as the runner sees it.
//
// The runner keeps its tasks in `auto_annotation_tasks`, keyed by task id.
// The primary polling worker makes a task through the runner's
// `auto_annotation_task_factory` for an item that carries an auto-annotation
// request, calls `start()` once and stores it; a later request for the same
// task calls `refresh` on a running task and replaces a done one. The runner
// reads `item_id` and `is_done()` (to list unfinished tasks) and calls `stop`
// (on cancellation and shutdown). The concrete task implements this
// interface.
//
// Thread-safety: `item_id` never changes after construction; `is_done` takes
// no lock and may be called from any thread; `stop` may be called from any
// thread, repeatedly, also on a task that has already stopped or never
// started. `start` and `refresh` are called by the primary worker while it
// holds the runner's `auto_annotation_tasks_lock`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

class BaseRunner;

// A task's start that a stop under way ended (the stop's signal ended the
// video probe): no failure of the item. The work loop answers nothing for
// the item, which is simply not started, and ends its call.
class TaskStartStopped : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "TaskStartStopped"; }
};

class AutoAnnotationTask {
 public:
  virtual ~AutoAnnotationTask() = default;
  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // The id of the work item that created the task: "task-" + task id,
  // optionally followed by "-" and a suffix. A later request for the same task
  // leaves it as it was.
  const std::string item_id;

  // True once the task thread has finished its run, however it ended; false
  // before, and for ever for a task whose run never started. Never fails.
  virtual bool is_done() const noexcept = 0;

  // Starts the task and returns the output that answers its work item.
  // Called once; a failure leaves the task unstored, and the caller stops it.
  // Throws `TaskStartStopped` when a stop under way ended the start.
  virtual brevanta::api::RunnerItemOutput start() = 0;

  // A new work item for this running task arrived. The base version does
  // nothing.
  virtual void refresh(const std::string& new_item_id, const brevanta::api::AutoAnnotationRequest& request) {
    (void)new_item_id;
    (void)request;
  }

  // Sets the task's stop signal and ends its ffmpeg child (terminate when
  // `wait`, kill otherwise); when `wait`, waits for the task thread and the
  // child. Then, also when an earlier step failed, stops the task's companions
  // (time-of-day refresher, waited for only when `wait` and not
  // `skip_wait_concept_filter_refresher`; upload watchdog, executor and
  // metrics uploader, waited for when `wait`). An error of the first steps is
  // passed on once the companions are stopped. Never removes the task from the
  // runner's table.
  virtual void stop(bool wait = false, bool skip_wait_concept_filter_refresher = false) = 0;

  // The secrets the task registers with the process logger while it lives
  // (log_secrets.h). The platform may echo them in the task's item ids, so
  // the runner registers them again for as long as it remembers an id of the
  // task once the task is gone (among the recently aborted ids). The base
  // version has none. Any thread.
  virtual std::vector<std::string> log_secrets() const { return {}; }

 protected:
  // Sets `item_id`; the concrete task checks it (see
  // `extract_task_id_from_runner_item_id`).
  explicit AutoAnnotationTask(std::string id) : item_id(std::move(id)) {}
};

// Makes the task for a work item: its `id`, its auto-annotation request, the
// runner whose model predicts the frames, and the platform API address of the
// runner's client. Throws the task's construction errors.
using AutoAnnotationTaskFactory = std::function<std::shared_ptr<AutoAnnotationTask>(
    const std::string& item_id, const brevanta::api::AutoAnnotationRequest& request, BaseRunner& runner,
    const std::string& base_url)>;

// The runner's default factory: the video annotation task (see
// auto_annotation_task/video_annotation_task.h).
std::shared_ptr<AutoAnnotationTask> make_video_annotation_task(const std::string& item_id,
                                                               const brevanta::api::AutoAnnotationRequest& request,
                                                               BaseRunner& runner, const std::string& base_url);

// The task id carried by an auto-annotation item id: the text after the
// leading "task-" up to (not including) the next "-", or all of it when there
// is none. Fails with runtime::InvalidArgumentError "item_id for auto
// annotation task must start with 'task-'." when `item_id` does not begin with
// "task-" (case-sensitive), and with "Invalid format for auto annotation task
// item id '<item_id>'; missing task ID." when that part is empty (the id with
// the secrets registered with the process logger hidden).
std::string extract_task_id_from_runner_item_id(std::string_view item_id);

}  // namespace brevanta_protocol
