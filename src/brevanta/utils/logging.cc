#include "brevanta/utils/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/logging_sinks.h"
#include "brevanta/utils/secret_set.h"
#include "runtime/errors.h"
#include "runtime/host_format.h"
#include "runtime/no_destructor.h"
#include "runtime/settings.h"
#include "runtime/uncaught.h"

// The read-ahead that callers size from the logger's constant must cover the
// longest form the search finds.
static_assert(brevanta::logging::kLongestEscapedForm == brevanta::SecretSet::kLongestFormPerByte);

namespace brevanta::logging {
namespace {

// One thread's logging context, with its `%&` text as last masked: the text
// is made again only when the context or the registered secrets changed, so
// a line pays for masking its message alone.
struct ThreadContext {
  LoggerContext ids;
  std::uint64_t masked_for = 0;  // the secrets' version `masked` was made with; 0: none
  std::string masked;
};
thread_local std::optional<ThreadContext> t_context;
// The `%&` text of the line the calling thread is writing (its context,
// masked), set by the process logger while its sinks run; null otherwise.
thread_local const std::string* t_line_context = nullptr;

std::atomic<bool> g_raise_exceptions{true};

// Writes a note about a failure of the logger's own output, when the switch
// asks for it. The note itself may fail (stderr closed): that is dropped.
void report_logging_error(const char* what) noexcept {
  if (!g_raise_exceptions.load(std::memory_order_relaxed)) return;
  std::fprintf(stderr, "--- Logging error ---\n%s\n", what);
  std::fflush(stderr);
}


// The host's level names, for `%*` in the line pattern.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The calling thread's logging context, for `%&` in the line pattern: the
// text the process logger made (and masked) for the line. Sinks run on the
// logging thread, so the thread-local text is the caller's.
class ContextFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (t_line_context == nullptr) return;
    dest.append(t_line_context->data(), t_line_context->data() + t_line_context->size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ContextFlag>(); }
};

// Publishes a line's context text to `ContextFlag` while the sinks run.
class LineContextScope {
 public:
  explicit LineContextScope(const std::string& text) : previous_(t_line_context) { t_line_context = &text; }
  ~LineContextScope() { t_line_context = previous_; }
  LineContextScope(const LineContextScope&) = delete;
  LineContextScope& operator=(const LineContextScope&) = delete;

 private:
  const std::string* previous_;
};

// Writes formatted lines to stderr and, unlike spdlog's own console sinks,
// reports a failed write (stderr closed) as an error of the sink.
class CheckedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
      std::clearerr(stderr);
      throw spdlog::spdlog_ex("failed to write a log line to stderr");
    }
  }
  void flush_() override { std::fflush(stderr); }
};

Level initial_level() noexcept {
  const char* env = std::getenv("LOG_LEVEL");
  if (env == nullptr) return Level::info;
  return parse_level(env).value_or(Level::info);
}

// The warning for a LOG_LEVEL that names no level (which means INFO), or
// nullopt. Without it a misspelt level would pass unnoticed.
std::optional<std::string> unknown_level_warning() {
  const char* env = std::getenv("LOG_LEVEL");
  if (env == nullptr || parse_level(env)) return std::nullopt;
  constexpr std::size_t kShown = 64;
  const std::string_view value(env);
  return "Unknown LOG_LEVEL " + runtime::quote_text(value.substr(0, kShown)) + (value.size() > kShown ? "..." : "") +
         ", logging at INFO (known: DEBUG, INFO, WARNING, ERROR, CRITICAL)";
}

// The process logger. The sink list and the set of secrets to mask are
// immutable once published and replaced as a whole when they change, so a
// log call works on a snapshot of both (taken in one hold of `mu_`) and never
// races with a change. Each line is masked once, before any sink sees it;
// each sink is written in turn, and one that fails does not keep the line
// from the others.
class ProcessLogger final : public LoggerLike {
 public:
  using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

  ProcessLogger() : level_(static_cast<int>(initial_level())) {
    auto stderr_sink = std::make_shared<CheckedStderrSink>();
    stderr_sink->set_formatter(make_line_formatter());
    sinks_ = std::make_shared<const SinkList>(SinkList{std::move(stderr_sink)});
    // Once per process: the logger is made once.
    if (auto warning = unknown_level_warning()) emit(Level::warning, std::move(*warning), {});
  }

  bool is_enabled_for(Level level) const override {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

  void emit(Level level, std::string message, const LogOptions& options) noexcept override {
    try {
      if (options.exc_info) message += current_exception_text();
      std::shared_ptr<const SinkList> sinks;
      std::shared_ptr<const SecretSet> secrets;
      std::uint64_t secrets_version = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        sinks = sinks_;
        secrets = secrets_;
        secrets_version = secrets_version_;
      }
      if (secrets && options.masked_with_registered != secrets) message = secrets->mask(std::move(message));
      static const std::string kNoContext;
      const std::string* context = &kNoContext;
      if (t_context) {
        if (t_context->masked_for != secrets_version) {
          std::string text = fmt::format("[req_id={} orig_req_id={}] ", t_context->ids.req_id,
                                         t_context->ids.orig_req_id);
          t_context->masked = secrets ? secrets->mask(std::move(text)) : std::move(text);
          t_context->masked_for = secrets_version;
        }
        context = &t_context->masked;
      }
      const LineContextScope context_scope(*context);
      const spdlog::details::log_msg msg(spdlog::source_loc{}, "brevanta", to_spdlog(level),
                                         spdlog::string_view_t(message.data(), message.size()));
      for (const auto& sink : *sinks) {
        try {
          sink->log(msg);
        } catch (const std::exception& e) {
          report_logging_error(e.what());
        } catch (...) {
          report_logging_error("unknown failure of a log sink");
        }
      }
    } catch (const std::exception& e) {
      // Out of memory while masking, among others: the line is dropped
      // rather than written unmasked.
      report_logging_error(e.what());
    } catch (...) {
      report_logging_error("unknown failure while logging");
    }
  }

  void set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(make_line_formatter());
    std::lock_guard<std::mutex> lock(mu_);
    SinkList next = *sinks_;
    next.push_back(std::move(sink));
    sinks_ = std::make_shared<const SinkList>(std::move(next));
  }

  void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard<std::mutex> lock(mu_);
    SinkList next = *sinks_;
    next.erase(std::remove(next.begin(), next.end(), sink), next.end());
    sinks_ = std::make_shared<const SinkList>(std::move(next));
  }

  SinkList sinks() {
    std::lock_guard<std::mutex> lock(mu_);
    return *sinks_;
  }

  // Counts each of `secrets` once more. Changes nothing when it throws.
  void add_secrets(const std::vector<std::string>& secrets) {
    std::lock_guard<std::mutex> lock(secrets_mu_);
    auto counts = secret_counts_;
    for (const std::string& secret : secrets) ++counts[secret];
    std::shared_ptr<const SecretSet> next = set_of(counts);
    secret_counts_.swap(counts);
    publish(std::move(next));
  }

  // Counts each of `secrets` once less; a secret whose count reaches zero is
  // masked no more.
  void remove_secrets(const std::vector<std::string>& secrets) noexcept {
    std::lock_guard<std::mutex> lock(secrets_mu_);
    for (const std::string& secret : secrets) {
      auto entry = secret_counts_.find(secret);
      if (entry == secret_counts_.end()) continue;
      if (--entry->second == 0) secret_counts_.erase(entry);
    }
    try {
      publish(set_of(secret_counts_));
    } catch (...) {
      // Out of memory: the published set still holds the removed secrets,
      // so more is masked than needed, never less, until the next change.
    }
  }

  std::string mask(std::string text) {
    const std::shared_ptr<const SecretSet> secrets = secret_set();
    return secrets ? secrets->mask(std::move(text)) : text;
  }

  std::shared_ptr<const SecretSet> secret_set() {
    std::lock_guard<std::mutex> lock(mu_);
    return secrets_;
  }

  std::size_t longest_secret() {
    std::lock_guard<std::mutex> lock(mu_);
    return secrets_ ? secrets_->longest() : 0;
  }

 private:
  static std::shared_ptr<const SecretSet> set_of(const std::map<std::string, std::size_t>& counts) {
    if (counts.empty()) return nullptr;
    std::vector<std::string> list;
    list.reserve(counts.size());
    for (const auto& entry : counts) list.push_back(entry.first);
    return std::make_shared<const SecretSet>(std::move(list));
  }

  // REQUIRES: secrets_mu_ held (so that sets are published in the order of
  // the changes they reflect).
  void publish(std::shared_ptr<const SecretSet> next) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    secrets_.swap(next);
    ++secrets_version_;
  }  // the previous set goes here, outside mu_

  std::atomic<int> level_;
  // Leaf, held only to copy or replace the two published pointers.
  std::mutex mu_;
  std::shared_ptr<const SinkList> sinks_;      // guarded by mu_
  std::shared_ptr<const SecretSet> secrets_;  // guarded by mu_; null: none registered
  std::uint64_t secrets_version_ = 1;         // guarded by mu_; counts the sets published
  // The registry's lock, taken before mu_ to publish a new set.
  std::mutex secrets_mu_;
  std::map<std::string, std::size_t> secret_counts_;  // guarded by secrets_mu_
};

// Storage for the process logger that is never destroyed, so that threads
// and static destructors still running at exit may log.
ProcessLogger& process_logger() {
  static runtime::NoDestructor<ProcessLogger> instance;
  // From the first use of the logger on, errors caught in background threads
  // of the runtime layer are logged here rather than written raw to stderr.
  // A reporter that something else installed first (a test's capture) stays.
  static const bool reporter_installed = [] {
    auto previous =
        runtime::set_background_error_reporter([](std::string_view where, std::exception_ptr error) {
          process_logger().error("Exception in %s: %s", std::string(where), runtime::describe_exception(error));
        });
    if (previous) runtime::set_background_error_reporter(std::move(previous));
    return true;
  }();
  (void)reporter_installed;
  return *instance;
}

}  // namespace

std::string LoggerLike::conversion_types(std::string_view format) {
  std::string types;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i < format.size() && format[i] == '%') continue;
    // Skips the mapping key, flags, width, precision and length modifiers.
    while (i < format.size() && std::string_view("()-+ #0123456789.*hlLqjzt").find(format[i]) != std::string_view::npos) {
      ++i;
    }
    if (i < format.size()) types.push_back(format[i]);
  }
  return types;
}

std::string LoggerLike::float_text(double value) { return runtime::float_repr(value); }

std::string LoggerLike::format_failed(std::string_view format) noexcept {
  try {
    return std::string(format) + " [log format does not match its arguments]";
  } catch (...) {
    return {};
  }
}

std::string current_exception_text() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "\nNoneType: None";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("\n{}: {}", runtime::error_kind(e), e.what());
  } catch (...) {
    return "\nException: unknown exception";
  }
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::fatal:
      return "CRITICAL";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view name) noexcept {
  struct Entry {
    const char* name;
    Level level;
  };
  static constexpr Entry kLevels[] = {{"DEBUG", Level::debug},     {"INFO", Level::info},
                                      {"WARNING", Level::warning}, {"WARN", Level::warning},
                                      {"ERROR", Level::error},     {"CRITICAL", Level::fatal},
                                      {"FATAL", Level::fatal}};
  for (const Entry& e : kLevels) {
    if (name.size() == std::char_traits<char>::length(e.name) &&
        strncasecmp(name.data(), e.name, name.size()) == 0) {
      return e.level;
    }
  }
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::fatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warning;
    case spdlog::level::err:
      return Level::error;
    default:
      return Level::fatal;
  }
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').add_flag<ContextFlag>('&').set_pattern(
      "%Y-%m-%d %H:%M:%S.%e %* [thread %t] %&%v");
  return formatter;
}

LoggerLike& logger() { return process_logger(); }

void set_level(Level level) { process_logger().set_level(level); }
Level level() { return process_logger().level(); }

void set_logger_context(std::string req_id, std::string orig_req_id) {
  t_context = ThreadContext{LoggerContext{std::move(req_id), std::move(orig_req_id)}};
}
void clear_logger_context() { t_context.reset(); }
std::optional<LoggerContext> logger_context() {
  if (!t_context) return std::nullopt;
  return t_context->ids;
}

bool raise_exceptions() { return g_raise_exceptions.load(std::memory_order_relaxed); }
void set_raise_exceptions(bool on) { g_raise_exceptions.store(on, std::memory_order_relaxed); }

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { process_logger().add_sink(std::move(sink)); }
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { process_logger().remove_sink(sink); }
std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks() { return process_logger().sinks(); }

LogSecrets::LogSecrets(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() >= kMinLogSecretLength) secrets_.push_back(secret);
  }
  std::sort(secrets_.begin(), secrets_.end());
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  if (!secrets_.empty()) process_logger().add_secrets(secrets_);
}

LogSecrets::~LogSecrets() {
  if (!secrets_.empty()) process_logger().remove_secrets(secrets_);
}

LogSecrets::LogSecrets(LogSecrets&& other) noexcept : secrets_(std::exchange(other.secrets_, {})) {}

LogSecrets& LogSecrets::operator=(LogSecrets&& other) noexcept {
  if (this != &other) {
    if (!secrets_.empty()) process_logger().remove_secrets(secrets_);
    secrets_ = std::exchange(other.secrets_, {});
  }
  return *this;
}

std::string mask_log_secrets(std::string text) { return process_logger().mask(std::move(text)); }

std::shared_ptr<const SecretSet> log_secret_set() { return process_logger().secret_set(); }

std::size_t longest_log_secret() { return process_logger().longest_secret(); }

}  // namespace brevanta::logging
