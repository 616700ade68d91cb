#include "brevanta_protocol/base_runner.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <ostream>
#include <shared_mutex>
#include <vector>

#include "brevanta_protocol/ending_calls.h"
#include "brevanta_protocol/utils/constants.h"
#include "runtime/exit_hooks.h"
#include "runtime/named_thread.h"
#include "runtime/settings.h"
#include "runtime/signals.h"
#include "runtime/thread_pool_executor.h"
#include "runtime/uuid.h"

namespace brevanta_protocol {

const bool EXTRA_LOGS = runtime::env_bool("EXTRA_LOGS", "false");
const bool BREVANTA_CONTROL_CHANNEL_ENABLE = runtime::env_bool("BREVANTA_CONTROL_CHANNEL_ENABLE", "true");
const bool BREVANTA_ENABLE_PROCESS_CLEANUP = runtime::env_bool("BREVANTA_ENABLE_PROCESS_CLEANUP", "false");

namespace {

namespace pb = google::protobuf;
using brevanta::api::Runner;
using Json = nlohmann::ordered_json;

// Defaults of the runner's timing.
const runtime::Duration kStubRefreshTimeout = std::chrono::seconds(GRPC_STREAM_READ_MESSAGE_TIMEOUT);
const runtime::Duration kTimeBeforeRetry = runtime::seconds_d(TIME_BEFORE_RETRY);

// ----- runner fields -----

const char* json_type_expected(const pb::FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return "a string";
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return "a boolean";
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return "an integer";
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return "a number";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return "an enum name or number";
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return "a message";
  }
  return "a value";
}

// Whether one (non-repeated) value has the JSON kind the field takes. Message
// values are left to the JSON parser, which knows each message's JSON form.
bool json_kind_fits(const pb::FieldDescriptor& field, const Json& value) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return value.is_string();
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return value.is_boolean();
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return value.is_number_integer();
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return value.is_number();
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return value.is_string() || value.is_number_integer();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return !value.is_null();
  }
  return false;
}

[[noreturn]] void wrong_type(const pb::FieldDescriptor& field, const Json& value) {
  throw runtime::InvalidArgumentError(fmt::format("Wrong type for field Runner.{}: expected {}{}, got {}", field.name(),
                                                  field.is_repeated() ? "a list of " : "",
                                                  json_type_expected(field), value.type_name()));
}

// Sets one field of `message` from its JSON value, by proto field name.
void set_runner_field(Runner& message, const std::string& name, const Json& value) {
  const pb::FieldDescriptor* field = Runner::descriptor()->FindFieldByName(name);
  if (field == nullptr) {
    throw runtime::InvalidArgumentError(fmt::format("Protocol message Runner has no \"{}\" field.", name));
  }
  message.GetReflection()->ClearField(&message, field);
  if (value.is_null()) return;
  if (field->is_repeated()) {
    if (!value.is_array()) wrong_type(*field, value);
    for (const Json& element : value) {
      if (!json_kind_fits(*field, element)) wrong_type(*field, element);
    }
  } else if (!json_kind_fits(*field, value)) {
    wrong_type(*field, value);
  }
  // The protobuf JSON parser converts the value (ranges, enum names, message
  // forms such as timestamps and structs) into a scratch message; only this
  // field is set there, so merging copies exactly it.
  Json single = Json::object();
  single[field->json_name()] = value;
  Runner scratch;
  const auto status = pb::util::JsonStringToMessage(single.dump(), &scratch);
  if (!status.ok()) {
    throw runtime::InvalidArgumentError(
        fmt::format("Invalid value for field Runner.{}: {}", field->name(), std::string(status.message())));
  }
  message.MergeFrom(scratch);
}

// The text of one field value as the runner's text form shows it: text
// verbatim, numbers in decimal, booleans as True/False, enums by name,
// messages in protobuf text format, repeated fields as a bracketed list.
std::string scalar_text(const Runner& message, const pb::FieldDescriptor& field, int index, bool quote_strings) {
  const pb::Reflection& r = *message.GetReflection();
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
      return quote_strings ? runtime::quote_text(s) : s;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field)) ? "True" : "False";
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return fmt::format("{}", rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return fmt::format("{}", rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r.GetRepeatedEnum(message, &field, index) : r.GetEnum(message, &field))->name();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      std::string text;
      pb::TextFormat::PrintToString(rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field),
                                    &text);
      return text;
    }
  }
  return {};
}

std::string field_text(const Runner& message, const pb::FieldDescriptor& field) {
  if (!field.is_repeated()) return scalar_text(message, field, -1, false);
  std::string out = "[";
  const int n = message.GetReflection()->FieldSize(message, &field);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += scalar_text(message, field, i, true);
  }
  return out + "]";
}

// One call of `factory` on a one-worker pool, awaited at most `timeout`. The
// pool goes out of scope (joining a late call) before this returns or its
// failure reaches the caller's handler, so nothing runs on after the caller
// releases its lock.
StubAndChannel make_stub_and_channel(const std::function<StubAndChannel()>& factory, runtime::Duration timeout) {
  if (runtime::process_exiting()) {
    throw runtime::RuntimeError("cannot schedule new futures after interpreter shutdown");
  }
  runtime::ThreadPoolExecutor pool(1, "stub-refresh");
  return pool.submit(factory).result(timeout);
}

WorkLoopTiming resolve_work_loop_timing(const BaseRunnerTiming& timing) {
  return WorkLoopTiming{
      .time_before_retry = timing.time_before_retry.value_or(kTimeBeforeRetry),
      .time_to_wait_for_deletion =
          timing.time_to_wait_for_deletion.value_or(std::chrono::seconds(TIME_TO_WAIT_FOR_DELETION)),
      .time_delay_between_thread_starts =
          timing.time_delay_between_thread_starts.value_or(runtime::seconds_d(TIME_DELAY_BETWEEN_THREAD_STARTS)),
      .stream_read_slice = timing.stream_read_slice.value_or(std::chrono::seconds(GRPC_STREAM_FUTURE_TIMEOUT)),
      .stream_read_grace = timing.stream_read_grace.value_or(std::chrono::seconds(2)),
      .request_stream_total_timeout =
          timing.request_stream_total_timeout.value_or(std::chrono::seconds(REQUEST_STREAM_TOTAL_TIMEOUT)),
      .call_end_grace = timing.call_end_grace.value_or(std::chrono::seconds(CALL_END_GRACE)),
      .abort_drain_grace = timing.abort_drain_grace.value_or(std::chrono::seconds(ABORT_DRAIN_GRACE)),
      .stop_call_end_grace = timing.stop_call_end_grace.value_or(std::chrono::seconds(STOP_CALL_END_GRACE)),
      .call_end_linger = timing.call_end_linger.value_or(std::chrono::milliseconds(20)),
  };
}

}  // namespace

// ----- construction -----

namespace detail {

// What construction derives from its options and the environment before the
// platform client is built, so that a configuration error is reported before
// anything else happens.
struct RunnerConfig {
  BaseRunnerOptions options;
  std::string user_id;
  Json kwargs;
  Runner runner_info;
  std::optional<std::int64_t> max_batch_inputs;
  std::int64_t max_conn_error_interval_sec = 0;
  std::string runner_replica_id;
};

// Calls the runner's `stop` for the SIGTERM handler and the exit hook, until
// it is closed. Calls share the lock; closing takes it exclusively, so it
// waits for a call in progress and no call starts after it.
//
// The SIGTERM handler does not stop the runner on the signal dispatch thread:
// a graceful stop can wait long (for a model stuck in a call), and the
// signals behind it (a SIGINT that must force-stop) would queue behind it. It
// starts the stop on the "runner-stop" thread instead and returns; a SIGTERM
// while that stop runs adds nothing. Closing joins that thread.
class StopTarget : public std::enable_shared_from_this<StopTarget> {
 public:
  explicit StopTarget(BaseRunner* runner) : runner_(runner) {}

  // The exit hook: stops the runner on the calling thread, then waits for a
  // stop that a SIGTERM started.
  void call() {
    {
      std::shared_lock lock(mu_);
      if (runner_ != nullptr) runner_->stop();
    }
    runtime::NamedThread signal_stop;
    {
      std::lock_guard lock(thread_mu_);
      signal_stop = std::move(thread_);
    }
    // `signal_stop` joins as it goes.
  }

  // The SIGTERM handler (signal dispatch thread).
  void call_from_signal() {
    std::lock_guard lock(thread_mu_);
    sigterm_seen_ = true;
    if (closed_ || stopping_) return;
    if (thread_.joinable()) thread_.join();  // the previous stop has ended
    stopping_ = true;
    try {
      thread_ = runtime::NamedThread("runner-stop", [self = shared_from_this()] { self->stop_on_thread(); });
    } catch (...) {
      stopping_ = false;
      throw;  // reported by the dispatcher
    }
  }

  // Closes the target, waits for a call in progress and joins the stop
  // thread. Not on the stop thread.
  void close() noexcept {
    {
      std::unique_lock lock(mu_);
      runner_ = nullptr;
    }
    runtime::NamedThread thread;
    {
      std::lock_guard lock(thread_mu_);
      closed_ = true;
      thread = std::move(thread_);
    }
    // `thread` joins as it goes.
  }

  // Whether a SIGTERM has reached this target.
  bool sigterm_seen() {
    std::lock_guard lock(thread_mu_);
    return sigterm_seen_;
  }

 private:
  void stop_on_thread() noexcept {
    try {
      std::shared_lock lock(mu_);
      if (runner_ != nullptr) runner_->stop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Exception in handler of signal %d: %s: %s\n", SIGTERM, runtime::error_kind(e), e.what());
    } catch (...) {
      std::fprintf(stderr, "Exception in handler of signal %d\n", SIGTERM);
    }
    std::lock_guard lock(thread_mu_);
    stopping_ = false;
  }

  std::shared_mutex mu_;
  BaseRunner* runner_;  // guarded by mu_
  std::mutex thread_mu_;
  runtime::NamedThread thread_;  // guarded by thread_mu_
  bool stopping_ = false;        // guarded by thread_mu_: the stop thread runs its stop
  bool closed_ = false;          // guarded by thread_mu_
  bool sigterm_seen_ = false;    // guarded by thread_mu_
};

// The SIGTERM handlers that runners have installed and not yet withdrawn,
// each with the handler it replaced. A runner that goes while a later
// runner's handler is on top cannot put its predecessor back itself; it hands
// its predecessor to the runner above it instead, so that the last one to go
// restores the handler the process had before any runner (rather than the
// handler of a runner that no longer exists, which would swallow SIGTERM).
struct SigtermRecord {
  runtime::SignalHandler handler;
  runtime::SignalHandler previous;  // guarded by SigtermChain::mu
};

struct SigtermChain {
  std::mutex mu;
  std::vector<std::shared_ptr<SigtermRecord>> records;  // guarded by mu

  static SigtermChain& instance() {
    // Never destroyed: a runner may be destroyed during static destruction.
    static SigtermChain* const chain = new SigtermChain();  // NOLINT: intentional leak
    return *chain;
  }

  // REQUIRES: the main thread.
  std::shared_ptr<SigtermRecord> install(runtime::SignalHandler handler) {
    std::lock_guard lock(mu);
    auto record = std::make_shared<SigtermRecord>(SigtermRecord{handler, {}});
    records.reserve(records.size() + 1);  // nothing can fail once installed
    record->previous = runtime::install_signal_handler(SIGTERM, std::move(handler));
    records.push_back(record);
    return record;
  }

  // Withdraws `record`'s handler: restores its predecessor when it is still
  // on top, else passes the predecessor on to the runner installed above it.
  // A foreign handler installed since keeps its place. Any thread.
  //
  // Except after a SIGTERM reached the runner (`sigterm_seen`) when the
  // predecessor is the default action: the process is then on its way out,
  // and the default action would turn the next SIGTERM of a burst into a
  // death by signal (status 143) in the middle of a clean exit. The runner's
  // handler, whose target is closed and does nothing, stays on top instead.
  void withdraw(const std::shared_ptr<SigtermRecord>& record, bool sigterm_seen) noexcept {
    std::lock_guard lock(mu);
    std::erase(records, record);
    if (sigterm_seen && record->previous.kind() == runtime::SignalHandler::Kind::kDefault) {
      bool on_top = false;
      try {
        on_top = runtime::signal_handler(SIGTERM) == record->handler;
      } catch (...) {
      }
      if (on_top) return;
    }
    bool restored = false;
    try {
      restored = runtime::restore_signal_handler(SIGTERM, record->handler, record->previous);
    } catch (...) {
      // The previous handler cannot be put back (one installed outside the
      // registry); the closed target makes ours do nothing.
    }
    if (restored) return;
    for (const auto& above : records) {
      if (above->previous == record->handler) above->previous = record->previous;
    }
  }
};

// The SIGTERM handler (main thread only) and the exit hook of one runner.
class StopHooks {
 public:
  explicit StopHooks(BaseRunner& runner) : target_(std::make_shared<StopTarget>(&runner)) {
    if (runtime::is_main_thread()) {
      sigterm_ = SigtermChain::instance().install(
          runtime::SignalHandler::function([target = target_](int) { target->call_from_signal(); }));
    }
    try {
      exit_hook_ = runtime::register_exit_hook([target = target_] { target->call(); });
    } catch (...) {
      release();
      throw;
    }
  }
  ~StopHooks() { release(); }
  StopHooks(const StopHooks&) = delete;
  StopHooks& operator=(const StopHooks&) = delete;

  void release() noexcept {
    target_->close();
    if (exit_hook_ != 0) runtime::unregister_exit_hook(std::exchange(exit_hook_, 0));
    if (sigterm_) SigtermChain::instance().withdraw(std::exchange(sigterm_, nullptr), target_->sigterm_seen());
  }

 private:
  std::shared_ptr<StopTarget> target_;
  std::shared_ptr<SigtermRecord> sigterm_;
  runtime::ExitHookId exit_hook_ = 0;
};

namespace {

RunnerConfig prepare(BaseRunnerOptions options) {
  ensure_library_loaded();
  RunnerConfig config;
  config.user_id = options.user_id;
  if (config.user_id.empty()) config.user_id = runtime::get_env("BREVANTA_USER_ID").value_or("");
  if (config.user_id.empty()) {
    throw UserError("Set BREVANTA_USER_ID as environment variables or pass user_id as input arguments");
  }

  if (!options.runner_fields.is_object()) {
    throw runtime::InvalidArgumentError("runner_fields must be a JSON object of Runner fields");
  }
  config.kwargs = options.runner_fields;
  config.kwargs["id"] = options.runner_id;  // keeps the place of a given "id"
  for (const auto& [name, value] : config.kwargs.items()) set_runner_field(config.runner_info, name, value);

  if (options.num_parallel_polls < 1) throw runtime::InvalidArgumentError("num_parallel_polls must be greater than 0");

  const std::optional<std::string> batch = runtime::get_env("BREVANTA_MAX_BATCH_SIZE");
  if (!batch) {
    config.max_batch_inputs = options.num_parallel_polls;
  } else {
    // The work loop needs a positive chunk size and its semaphore: the empty
    // text (no chunking, no semaphore) is refused like 0.
    if (batch->empty()) {
      throw runtime::InvalidArgumentError("BREVANTA_MAX_BATCH_SIZE must be greater than 0, got " +
                                          runtime::quote_text(*batch));
    }
    config.max_batch_inputs = runtime::parse_int_setting("BREVANTA_MAX_BATCH_SIZE", *batch);
    if (*config.max_batch_inputs <= 0) {
      throw runtime::InvalidArgumentError("BREVANTA_MAX_BATCH_SIZE must be greater than 0, got " +
                                          runtime::quote_text(*batch));
    }
  }

  config.max_conn_error_interval_sec = runtime::env_int("MAX_CONN_ERROR_INTERVAL_SEC", MAX_CONN_ERROR_INTERVAL_SEC);
  config.runner_replica_id = runtime::get_env("BREVANTA_RUNNER_REPLICA_ID").value_or(runtime::uuid4_hex());
  config.options = std::move(options);
  return config;
}

}  // namespace
}  // namespace detail

BaseRunner::BaseRunner(BaseRunnerOptions options) : BaseRunner(detail::prepare(std::move(options))) {}

BaseRunner::BaseRunner(detail::RunnerConfig config)
    : BaseClient(config.user_id, "", config.options.base_url, std::exchange(config.options.pat, {}),
                 std::exchange(config.options.token, {})),
      runner_id(std::move(config.options.runner_id)),
      nodepool_id(std::move(config.options.nodepool_id)),
      compute_cluster_id(std::move(config.options.compute_cluster_id)),
      user_id(std::move(config.user_id)),
      logger(&brevanta::logging::logger()),
      kwargs(std::move(config.kwargs)),
      runner_info(std::move(config.runner_info)),
      num_parallel_polls(config.options.num_parallel_polls),
      max_batch_inputs(config.max_batch_inputs),
      input_semaphore(max_batch_inputs ? std::make_unique<MultiAcquireSemaphore>(*max_batch_inputs) : nullptr),
      max_conn_error_interval_sec(config.max_conn_error_interval_sec),
      runner_replica_id(std::move(config.runner_replica_id)),
      stub_refresh_timeout_(config.options.timing.stub_refresh_timeout.value_or(kStubRefreshTimeout)),
      admission_control_backoff_(config.options.timing.admission_control_backoff.value_or(kTimeBeforeRetry)),
      clock_(config.options.timing.clock ? config.options.timing.clock : &runtime::Clock::real()),
      sleeper_(config.options.timing.sleeper ? config.options.timing.sleeper : &runtime::Sleeper::real()),
      sleeper_injected_(config.options.timing.sleeper != nullptr),
      work_loop_timing_(resolve_work_loop_timing(config.options.timing)),
      control_timing_{config.options.timing.control_no_stub_pause.value_or(std::chrono::seconds(1)),
                      config.options.timing.control_pass_pause.value_or(std::chrono::seconds(1)),
                      config.options.timing.control_error_pause.value_or(std::chrono::seconds(5))},
      max_unsent_request_bytes_(config.options.max_unsent_request_bytes),
      stub_factory_(std::move(config.options.stub_factory)) {
  _ending_calls = std::make_shared<EndingCalls>(config.options.max_ending_calls);
  _no_stop_running.set();
  _last_successful_conn_time = clock_->wall_now();
  if (!stub_factory_) stub_factory_ = [this] { return auth_helper().get_stub_and_channel(); };

  HealthProbeRequestHandler::is_alive = false;
  HealthProbeRequestHandler::is_ready = false;
  HealthProbeRequestHandler::is_startup = false;

  hooks_ = std::make_unique<detail::StopHooks>(*this);
  _update_stub();
}

BaseRunner::~BaseRunner() { release_process_hooks(); }

void BaseRunner::release_process_hooks() noexcept {
  if (hooks_) hooks_->release();
  // An abort job stops tasks whose threads call the model's overrides: it
  // must be over before the derived part of the runner goes.
  _abort_jobs.wait_idle();
}

// ----- API stub refresh and stream registry -----

void BaseRunner::_update_stub(const std::shared_ptr<brevanta::ServiceStub>& current_active_stub) {
  // Another worker has already replaced the stub that failed the caller.
  if (current_active_stub && current_active_stub != stub.load()) return;
  std::lock_guard update_lock(_stub_update_lock);
  if (current_active_stub && current_active_stub != stub.load()) return;

  try {
    StubAndChannel result = make_stub_and_channel(stub_factory_, stub_refresh_timeout_);
    if (!result.first || !result.second) {
      throw runtime::RuntimeError("The platform client returned no stub and channel");
    }
    stub.store(std::move(result.first));
    channel.store(std::move(result.second));
    {
      std::lock_guard error_lock(_error_lock);
      _conn_error_count = 0;
      _last_successful_conn_time = clock_->wall_now();
    }
    logger->info("Successfully created new gRPC channel.");
  } catch (const runtime::Interrupt&) {
    throw;
  } catch (const runtime::TimeoutError&) {
    logger->warning("Timed out creating new gRPC channel after %d seconds.",
                    std::chrono::duration_cast<std::chrono::seconds>(stub_refresh_timeout_).count());
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string_view::npos) {
      logger->exception("Failed to create new gRPC channel due to interpreter shutdown");
      _set_stop_flag();
    } else {
      logger->exception("Failed to create new gRPC channel");
    }
  } catch (...) {
    logger->exception("Failed to create new gRPC channel");
  }
}

void BaseRunner::_register_stream(const std::shared_ptr<CancellableCall>& stream) {
  bool stopped = false;
  {
    std::lock_guard lock(_active_streams_lock);
    _active_streams.insert(stream);
    stopped = is_stop.load();
  }
  // A stop that took the lock before this call was inserted has already
  // cancelled the others; this one would be missed.
  if (stopped) stream->cancel();
}

void BaseRunner::_unregister_stream(const std::shared_ptr<CancellableCall>& stream) {
  std::lock_guard lock(_active_streams_lock);
  _active_streams.erase(stream);
}

// ----- entry points and admission control -----

std::string BaseRunner::_task_runner_item_ids() {
  std::lock_guard lock(auto_annotation_tasks_lock);
  std::string ids;
  bool any = false;  // an item id may be empty, so `ids` cannot tell
  for (const auto& [task_id, task] : auto_annotation_tasks) {
    if (task->is_done()) continue;
    if (any) ids += ", ";
    ids += task->item_id;
    any = true;
  }
  return any ? "task runner item ids: " + ids : std::string();
}

brevanta::api::RunnerItemOutput BaseRunner::get_runner_item_output_for_status(const brevanta::api::Status&) {
  throw runtime::NotImplementedError("get_runner_item_output_for_status() not implemented");
}

brevanta::api::RunnerItemOutput BaseRunner::runner_item_predict(const brevanta::api::RunnerItem&) {
  throw runtime::NotImplementedError("runner_item_predict() not implemented");
}

runtime::Generator<brevanta::api::RunnerItemOutput> BaseRunner::runner_item_generate(brevanta::api::RunnerItem) {
  throw runtime::NotImplementedError("runner_item_generate() not implemented");
}

runtime::Generator<brevanta::api::RunnerItemOutput> BaseRunner::runner_item_stream(
    runtime::Generator<brevanta::api::RunnerItem>) {
  throw runtime::NotImplementedError("runner_item_stream() not implemented");
}

runtime::Duration BaseRunner::admission_control_backoff() const { return admission_control_backoff_; }

std::pair<brevanta::api::RunnerItemOutput*, bool> BaseRunner::_truncate_runner_item_output(
    brevanta::api::RunnerItemOutput& result) {
  const bool was_truncated = truncate_runner_item_output(result, *logger);
  return {&result, was_truncated};
}

bool BaseRunner::check_admission() {
  if (!is_server_running()) return true;
  return HealthProbeRequestHandler::is_ready.load();
}

// ----- text form -----

std::string BaseRunner::to_string() const {
  std::string entries;
  for (const auto& [key, value] : kwargs.items()) {
    const pb::FieldDescriptor* field = Runner::descriptor()->FindFieldByName(key);
    if (field == nullptr) continue;
    if (!entries.empty()) entries += ", ";
    entries += key + "=" + field_text(runner_info, *field);
  }
  return "Runner Details: \n" + entries + "\n";
}

std::ostream& operator<<(std::ostream& os, const BaseRunner& runner) { return os << runner.to_string(); }

}  // namespace brevanta_protocol
