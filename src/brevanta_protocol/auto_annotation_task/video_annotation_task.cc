// Construction, destruction and the factory of the video annotation task.
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"

#include <limits>
#include <utility>

#include "brevanta_protocol/base_runner.h"

namespace brevanta_protocol {

namespace api = brevanta::api;

namespace {

// Returns a reference that `settings_` keeps for the task's life, so a `settings` object supplied
// in the options must outlive every task built with it.
const TaskSettings& settings_of(const VideoAnnotationTaskOptions& options) {
  return options.settings != nullptr ? *options.settings : task_settings();
}

// The task id of `item_id`, checked against the request's. The error quotes
// both ids, which the platform chose, with the registered secrets (among them
// the task's own, registered before this runs) hidden.
std::string checked_task_id(const std::string& item_id, const api::AutoAnnotationRequest& request) {
  std::string task_id = extract_task_id_from_runner_item_id(item_id);
  // An exact string comparison of the id taken from the item id with the request's own task id.
  if (task_id != request.task().id()) {
    // The message is masked before it is thrown, because `log_secrets_` was initialised earlier
    // and has already registered the task's own URL pieces and key.
    throw runtime::InvalidArgumentError(brevanta::logging::mask_log_secrets(
        "Mismatched task ID in auto annotation request. item_id is '" + item_id + "', but request.task.id is '" +
        request.task().id() + "'."));
  }
  return task_id;
}

// Narrows the 64-bit setting to the executor's `int`: 3000000000 becomes 2147483647, anything
// below INT_MIN becomes 0, and every other value, negative ones included, passes through
// unchanged.
int queue_size_of(std::int64_t size) {
  if (size > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (size < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(size);
}

}  // namespace

// Members are initialised in declaration order. `settings_of` reads the member `options_`, because
// the parameter `options` has already been moved from by then. `checked_task_id` runs after
// `log_secrets_` is in place.
VideoAnnotationTask::VideoAnnotationTask(const std::string& item_id, const api::AutoAnnotationRequest& request,
                                         BaseRunner& runner, const std::string& base_url,
                                         VideoAnnotationTaskOptions options)
    : AutoAnnotationTask(item_id),
      options_(std::move(options)),
      settings_(settings_of(options_)),
      secrets_(request),
      log_secrets_(secrets_.pieces()),
      task_id_(checked_task_id(item_id, request)),
      runner_(runner) {
  // The task's logger is built before any other part, so that the refresher, the client and the
  // companions all log through the masking layer and the task id.
  masking_logger_ = std::make_unique<MaskingLogger>(*runner.logger, secrets_);
  logger_ = std::make_unique<Logger>(*masking_logger_, task_id_);
  const auto& inputs = request.post_model_outputs_request().inputs();
  if (inputs.size() != 1) {
    throw runtime::InvalidArgumentError("Expected exactly one input for auto-annotation task.");
  }
  // `Get(0)` is reached only after the exact-one check above.
  const api::Video& video = inputs.Get(0).data().video();
  video_url_ = video.url();
  if (video_url_.empty()) throw runtime::InvalidArgumentError("Input video URL is missing.");
  video_crossorigin_ = video.hosted().crossorigin();
  authorization_value_ = request.authorization_value();

  const api::Task& task = request.task();
  // The filter judges its concepts' time windows by `options_.clock`, and an empty filter is
  // rejected before a refresher is built over it.
  concept_filter_ = std::make_unique<ConceptFilter>(task.concepts(), *options_.clock);
  if (concept_filter_->is_empty()) {
    throw runtime::InvalidArgumentError("At least one task concept must be provided");
  }
  // Only built here; the task thread starts it.
  refresher_ =
      std::make_unique<ConceptFilterRefresher>(*concept_filter_, *logger_, settings_.TIME_OF_DAY_REFRESH_INTERVAL);
  if (task.user_id().empty()) throw runtime::InvalidArgumentError("User ID is missing in auto-annotation request.");
  if (task.app_id().empty()) throw runtime::InvalidArgumentError("App ID is missing in auto-annotation request.");
  client_ = std::make_unique<brevanta::Inputs>(task.user_id(), task.app_id(), request.authorization_value(), base_url);
  // Sends the client's own lines through the masked task logger.
  client_->set_logger(logger_.get());
  // Only the INPUT source type is accepted; any other type's number is quoted in the error.
  if (task.input_source().type() != api::TaskInputSource::INPUT) {
    throw runtime::NotImplementedError("Input source type " + std::to_string(static_cast<int>(task.input_source().type())) +
                                       " not supported.");
  }
  identity_.task_id = task_id_;
  identity_.input_id = task.input_source().id();
  if (identity_.input_id.empty()) {
    throw runtime::InvalidArgumentError("Input ID is missing in auto-annotation request.");
  }
  // Guards the `workers(0)` access below and raises the error whose kind reads "IndexError".
  if (task.worker().workers_size() == 0) throw TaskIndexError("list index out of range");
  identity_.model_version_id = task.worker().workers(0).model().model_version().id();
  if (identity_.model_version_id.empty()) {
    throw runtime::InvalidArgumentError("Model version ID is missing in auto-annotation request.");
  }
  sample_ms_ = task.sample_ms();
  // Runs last, so a request that fails any check above never starts the executor's consumer
  // thread.
  build_components();
}

void VideoAnnotationTask::build_components() {
  ThreadPoolExecutorLimitedDeque::Options executor_options;
  // A single worker, so annotation uploads run one at a time and in queue order.
  executor_options.max_workers = 1;
  executor_options.max_queue_size = queue_size_of(settings_.ANNOTATIONS_UPLOAD_QUEUE_SIZE);
  // The uploader exists before any job can be queued; the callbacks only run
  // for queued jobs.
  executor_options.block_callback = [this](const ItemFn& fn, const ItemArgs& args, const ItemKwargs& kwargs) {
    uploader_->on_upload_queue_full_block(fn, args, kwargs);
  };
  executor_options.drop_callback = [this](const ItemFn& fn, const ItemArgs& args, const ItemKwargs& kwargs) {
    uploader_->on_upload_queue_full_drop(fn, args, kwargs);
  };
  executor_ = std::make_unique<ThreadPoolExecutorLimitedDeque>(std::move(executor_options));
  // Everything after the executor may throw. The catch below stops the executor's running
  // consumer, cancels its queued futures without waiting, and rethrows to the constructor's
  // caller.
  try {
    metrics_collector_ = std::make_unique<MetricsCollector>(*executor_, *options_.clock);
    upload_metrics_ = std::make_unique<CollectorUploadMetrics>(*metrics_collector_);
    metrics_uploader_ = std::make_unique<MetricsUploader>(*metrics_collector_, *client_, identity_.input_id, task_id_,
                                                          identity_.model_version_id,
                                                          settings_.METRICS_UPLOAD_INTERVAL, *logger_);
    frame_logger_ = std::make_unique<FrameLogger>(*logger_, FrameLogger::kDefaultLogInterval, metrics_collector_.get(),
                                                  *options_.clock);
    // The watchdog fires after `FRAME_DELAY_STOP` passes without a reset; the uploader resets it
    // through `reset_watchdog`.
    watchdog_ = std::make_unique<Watchdog>(settings_.FRAME_DELAY_STOP, [this] { watchdog_timeout(); });
    AnnotationUploader::Parts parts;
    parts.identity = &identity_;
    parts.logger = logger_.get();
    // These hooks capture raw pointers to parts the task owns, which stay valid until the
    // destructor has joined every thread.
    parts.upload_annotations = [client = client_.get()](const AnnotationBatch& batch, bool show_log) {
      return client->upload_annotations(batch, show_log);
    };
    parts.executor = executor_.get();
    parts.metrics = upload_metrics_.get();
    parts.reset_watchdog = [watchdog = watchdog_.get()] { watchdog->reset(); };
    parts.stop_event = &stop_;
    parts.at_least_one_prediction_uploaded = &at_least_one_prediction_uploaded_;
    parts.next_active_time_of_day = [filter = concept_filter_.get()] { return filter->next_active_time_of_day(); };
    // Skips waiting for the refresher, since the refresher's own inactivity callback also leads to
    // `stop`.
    parts.stop_task = [this] { stop(/*wait=*/true, /*skip_wait_concept_filter_refresher=*/true); };
    parts.clock = options_.clock;
    uploader_ = std::make_unique<AnnotationUploader>(std::move(parts));
    batcher_ = std::make_unique<AnnotationBatcher>(static_cast<int>(settings_.ANNOTATIONS_UPLOAD_BATCH_SIZE),
                                                   settings_.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, *options_.clock);
  } catch (...) {
    // A failed construction leaves no thread behind.
    executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true);
    throw;
  }
}

VideoAnnotationTask::~VideoAnnotationTask() {
  try {
    // A stop is needed only if `start` ran and nothing stopped the task yet. An exception from it
    // is logged with its text rather than escaping the destructor.
    if (!stop_.is_set() && started_.load()) stop(/*wait=*/false);
  } catch (...) {
    logger_->log(brevanta::logging::Level::warning, brevanta::logging::LogOptions{.exc_info = true},
                 "Stopping auto-annotation task while destroying it raised an exception");
  }
  // The task thread is joined before any companion it uses is torn down.
  join_task_thread();
  // Null when no ffmpeg was started (not started, or no video stream). A zero duration means the
  // drain is not waited on any longer.
  if (stderr_drain_) stderr_drain_->finish(runtime::Duration::zero());
  // Every companion is stopped and joined before any of them goes away.
  refresher_->stop(/*wait=*/true);
  watchdog_->stop(/*wait=*/true);
  // Cancels queued uploads, so shutdown waits only for the one running.
  executor_->shutdown(/*wait=*/true, /*cancel_futures=*/true);
  metrics_uploader_->stop(/*wait=*/true);
}

// `started_` is checked first, so a child that exists only partway through `start` still reports
// -1.
int VideoAnnotationTask::ffmpeg_pid() const { return started_.load() && ffmpeg_ ? ffmpeg_->pid() : -1; }

// Before the task thread starts, the stored id is a default `std::thread::id`, which matches no
// running thread, so this returns false.
bool VideoAnnotationTask::on_task_thread() const { return thread_id_.load() == std::this_thread::get_id(); }

std::shared_ptr<AutoAnnotationTask> make_video_annotation_task(const std::string& item_id,
                                                               const api::AutoAnnotationRequest& request,
                                                               BaseRunner& runner, const std::string& base_url) {
  // Uses the default options: the process's settings, "ffmpeg" on PATH, and the real clock.
  return std::make_shared<VideoAnnotationTask>(item_id, request, runner, base_url);
}

AutoAnnotationTaskFactory video_annotation_task_factory(VideoAnnotationTaskOptions options) {
  // The lambda holds one copy of `options`, and each call copies it again into a new task, so
  // tasks never share or consume the factory's options.
  return [options = std::move(options)](const std::string& item_id, const api::AutoAnnotationRequest& request,
                                        BaseRunner& runner, const std::string& base_url) {
    return std::shared_ptr<AutoAnnotationTask>(
        std::make_shared<VideoAnnotationTask>(item_id, request, runner, base_url, options));
  };
}

}  // namespace brevanta_protocol
