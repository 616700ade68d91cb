// Conversion of setting texts (environment variables) to values, with the
// host's rules, and the environment getters built on them.
//
// A variable that is set, even to the empty text, gives its own value; only an
// unset variable gives the default. A text that does not convert fails with
// `InvalidArgumentError` (kind "ValueError") carrying the host's message, where
// the value is read; the env getters put the variable's name before it.
//
// The parse functions are pure and may be called from any thread. The env
// getters read the process environment; like getenv they must not race with
// a setenv/unsetenv on another thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/errors.h"

namespace runtime {

// A decimal integer text that is well formed but does not fit 64 bits. The
// host's integers have no bound; callers that can give such a value a
// meaning (a bound check that it would fail) catch this kind.
class IntegerOutOfRangeError : public InvalidArgumentError {
 public:
  IntegerOutOfRangeError(const std::string& message, bool negative)
      : InvalidArgumentError(message), negative_(negative) {}
  // Whether the value lies below the range (rather than above it).
  bool negative() const noexcept { return negative_; }

 private:
  bool negative_;
};

// The host's base-10 integer conversion: optional white space around, an
// optional sign, then decimal digits with single underscores allowed between
// two digits ("1_000"). Leading zeros are allowed.
// Throws InvalidArgumentError "invalid literal for int() with base 10: '<text>'"
// for anything else (including the empty text, "6e1" and "60.5"), and
// IntegerOutOfRangeError when the value does not fit in 64 bits.
std::int64_t parse_int(std::string_view text);

// Decimal seconds with the host's float text rules: optional white space
// around, an optional sign, digits with an optional fraction (".5", "1." and
// "1.5" all count) and an optional exponent ("2e-3"), single underscores
// between digits. Returns the value as `seconds_to_duration` rounds it.
// Throws InvalidArgumentError:
//   "could not convert string to float: '<text>'" for a malformed text,
//   "duration must be a finite number of seconds: '<text>'" for inf/nan,
//   "duration out of range: '<text>'" when it does not fit a Duration.
Duration parse_seconds(std::string_view text);

// A real number of seconds as the nearest whole microsecond, a tie going to
// the even one, rounded as the host rounds: the whole seconds exactly, the
// fraction scaled to microseconds in double arithmetic. So 2.5e-6 gives 2 us,
// 1.5e-6 gives 2 us and 0.0078125 gives 7812 us. Nullopt for inf, nan, or a
// value beyond about 9.2e12 seconds.
std::optional<Duration> seconds_to_duration(double seconds);

// True iff the lower-cased text is "true", "1" or "yes"; false for any other
// text. Never throws.
bool parse_bool(std::string_view text) noexcept;

// The value of the environment variable `name`; nullopt only when unset.
std::optional<std::string> get_env(const std::string& name);

// `parse_int` of `text`, the value of the variable `name`: a failure keeps
// its kind and message, with "<name>: " put before the message, so that the
// operator learns which variable to fix.
std::int64_t parse_int_setting(std::string_view name, std::string_view text);

// `parse_int_setting` of the variable, or `default_value` when unset.
std::int64_t env_int(const std::string& name, std::int64_t default_value);
// `parse_seconds` of the variable, or `default_value` when unset; a failure
// names the variable as `parse_int_setting` does.
Duration env_seconds(const std::string& name, Duration default_value);
// `parse_bool` of the variable, or of `default_text` when unset.
bool env_bool(const std::string& name, std::string_view default_text);

// The host's quoted text form of a string, as error messages show it:
// 'abc', "it's", with backslash escapes for control characters.
std::string quote_text(std::string_view text);

}  // namespace runtime
