// Stand-in for the platform client library's logging module.
//
// The platform ships its own client library; this is our minimal stand-in with
// the shape the runner library relies on. There is one process-wide logger
// (`logger()`), backed by spdlog, writing %-style formatted lines at the levels
// debug, info, warning, error and fatal. `exception(...)` writes an error line
// followed by the type and message of the exception currently being handled.
// Before any output sees a line, the process logger hides in it every secret
// registered with it (log_secrets.h): in the message, the exception text and
// the logging context. Other `LoggerLike`s pass their lines on unchanged.
//
// Thread-safety: every operation may be called from any thread at once. The
// logging context (`set_logger_context`) is per thread, so each polling worker
// tags its own lines.
//
// A log call never throws: a formatting failure or a failure of the output
// itself is reported on stderr when `raise_exceptions()` is on and swallowed
// otherwise (the switch mirrors the host logging facility's `raiseExceptions`).
#pragma once

#include <fmt/args.h>
#include <fmt/printf.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/clock.h"

namespace brevanta {
class SecretSet;
}

namespace brevanta::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, fatal = 50 };

// Extra options of one log call.
struct LogOptions {
  // Append the current exception's type and message (as the host's exc_info).
  bool exc_info = false;
  // Position in the video that the line is about; only task log adapters use it,
  // the process logger ignores it.
  std::optional<runtime::Duration> frame_time = std::nullopt;
  // Set by an adapter that has masked the message in one pass with its own
  // secrets united with this set of registered secrets (as
  // `log_secret_set()` returned it). The process logger then leaves the
  // message as it is while that set is still the registered one, and masks
  // it again only when the registrations have changed since: a text is
  // masked once, with every secret that applies.
  std::shared_ptr<const SecretSet> masked_with_registered = nullptr;
};

// Anything that log lines can be written to: the process logger, or an adapter
// over it. Implementations must be thread-safe.
class LoggerLike {
 public:
  virtual ~LoggerLike() = default;

  // Whether a line at `level` would be written.
  virtual bool is_enabled_for(Level level) const = 0;
  // Writes one already-formatted line. REQUIRES: never throws.
  virtual void emit(Level level, std::string message, const LogOptions& options) noexcept = 0;

  // %-style formatted log calls; the arguments are only formatted when the
  // level is enabled.
  template <typename... Args>
  void log(Level level, const LogOptions& options, std::string_view format, const Args&... args) noexcept {
    if (!is_enabled_for(level)) return;
    emit(level, format_message(format, args...), options);
  }
  template <typename... Args>
  void debug(std::string_view format, const Args&... args) noexcept {
    log(Level::debug, {}, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) noexcept {
    log(Level::info, {}, format, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) noexcept {
    log(Level::warning, {}, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) noexcept {
    log(Level::error, {}, format, args...);
  }
  // Error level, followed by the exception currently being handled.
  template <typename... Args>
  void exception(std::string_view format, const Args&... args) noexcept {
    log(Level::error, LogOptions{.exc_info = true}, format, args...);
  }
  template <typename... Args>
  void fatal(std::string_view format, const Args&... args) noexcept {
    log(Level::fatal, {}, format, args...);
  }

  // Fills a %-style format with its arguments. As in the host's formatting,
  // `%s` takes a number too and writes its text. A format that does not match
  // its arguments yields the raw format followed by a note, never an exception.
  template <typename... Args>
  static std::string format_message(std::string_view format, const Args&... args) noexcept {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(format);
    } else {
      try {
        return fmt::sprintf(format, args...);
      } catch (...) {
      }
      try {
        // fmt refuses a number for `%s`: such numbers go in as their text.
        const std::string conversions = conversion_types(format);
        fmt::dynamic_format_arg_store<fmt::printf_context> store;
        std::size_t i = 0;
        (push_arg(store, i < conversions.size() ? conversions[i++] : '\0', args), ...);
        return fmt::vsprintf(fmt::string_view(format.data(), format.size()),
                             fmt::basic_format_args<fmt::printf_context>(store));
      } catch (...) {
        return format_failed(format);
      }
    }
  }

 private:
  template <typename T>
  static void push_arg(fmt::dynamic_format_arg_store<fmt::printf_context>& store, char conversion, const T& arg) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      if (conversion == 's') {
        if constexpr (std::is_floating_point_v<T>) {
          store.push_back(float_text(static_cast<double>(arg)));
        } else {
          store.push_back(std::to_string(arg));
        }
        return;
      }
    }
    store.push_back(arg);
  }
  // The conversion letters of `format`'s specifiers, in order (not "%%").
  static std::string conversion_types(std::string_view format);
  // A floating number as the host writes it ("12.5", "1.0").
  static std::string float_text(double value);
  static std::string format_failed(std::string_view format) noexcept;
};

// The process-wide logger (never destroyed).
LoggerLike& logger();

// Sets the level of the process logger (default info, or the level named by
// the environment variable LOG_LEVEL when the logger is first used; a name
// that `parse_level` does not know leaves info, with one warning line).
void set_level(Level level);
// The current level of the process logger.
Level level();

// The host's name of a level ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL").
std::string_view level_name(Level level) noexcept;
// The level named `name` (case-insensitive; "WARN" and "FATAL" are accepted
// too), or nullopt for an unknown name.
std::optional<Level> parse_level(std::string_view name) noexcept;

// The text that an exception-level line appends: "\n<kind>: <message>" of the
// exception currently being handled ("\nNoneType: None" when there is none).
std::string current_exception_text();

// Tags the calling thread's later lines with the platform request id and the
// worker's own request id.
void set_logger_context(std::string req_id, std::string orig_req_id);
// Removes the calling thread's tagging.
void clear_logger_context();

// One thread's logging context.
struct LoggerContext {
  std::string req_id;
  std::string orig_req_id;
};
// The calling thread's context, or nullopt when none is set.
std::optional<LoggerContext> logger_context();

// The host logging facility's `raiseExceptions` switch (default true).
bool raise_exceptions();
void set_raise_exceptions(bool on);

}  // namespace brevanta::logging
