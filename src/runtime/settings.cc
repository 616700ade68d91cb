/*
 * Parses setting texts the way the host parses numbers. Surrounding whitespace is stripped, a sign
 * is optional, underscores may only stand between digits, and error messages quote the input.
 * parse_int and parse_seconds share the scanners read_sign and read_digits, which advance a
 * position through the stripped text. parse_seconds then hands a cleaned string to from_chars and
 * turns seconds into a microsecond Duration via seconds_to_duration. The env_ functions fall back
 * to a default only when the variable is unset and prefix errors with its name.
 */
#include "runtime/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace runtime {
namespace {

// The host strips only these around numbers: space, tab, newline, vertical
// tab, form feed, carriage return. It refuses the information separators
// 0x1c-0x1f, although its own str.strip() would drop them.
bool is_host_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An all-space text becomes empty, which the parsers then reject.
std::string_view strip(std::string_view text) {
  while (!text.empty() && is_host_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_host_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads a run of digits starting at `pos`, with single underscores allowed
// between two digits; appends the digits to `out`. Returns the number of
// digits read, or -1 when an underscore is misplaced.
int read_digits(std::string_view s, std::size_t& pos, std::string& out) {
  // Worked: "1_000" appends "1000" and returns 4; "_1", "1__0" and "1_" return -1. Any other
  // character stops the scan with pos left on it for the caller.
  int count = 0;
  while (pos < s.size()) {
    char c = s[pos];
    if (is_digit(c)) {
      out.push_back(c);
      ++count;
      ++pos;
    } else if (c == '_') {
      if (count == 0 || pos + 1 >= s.size() || !is_digit(s[pos + 1])) return -1;
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

// Skips an optional sign at `pos`; returns whether it was a minus.
bool read_sign(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  return s[pos++] == '-';
}

[[noreturn]] void throw_not_float(std::string_view text) {
  throw InvalidArgumentError(fmt::format("could not convert string to float: {}", quote_text(text)));
}

}  // namespace

std::string quote_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text holds a single quote and no double quote, so it's
  // reads "it's" without escaping; otherwise single quotes, with inner ones escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

std::optional<Duration> seconds_to_duration(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // Whole seconds exactly, then the fraction scaled in double arithmetic and
  // rounded to nearest, ties to even (the default rounding mode).
  double whole = 0.0;
  // Worked: 12.48 splits into 12 and about 0.48, giving 12000000 + 480000 microseconds; -1.5
  // splits into -1 and -0.5, giving -1500000.
  const double frac = std::modf(seconds, &whole);
  constexpr double kMaxWholeSeconds = 9.2e12;  // whole * 10^6 + 10^6 fits in 64 bits
  if (std::fabs(whole) > kMaxWholeSeconds) return std::nullopt;
  const auto micros = static_cast<std::int64_t>(whole) * 1'000'000 +
                      static_cast<std::int64_t>(std::nearbyint(frac * 1e6));
  return Duration(micros);
}

std::int64_t parse_int(std::string_view text) {
  const std::string_view s = strip(text);
  std::size_t pos = 0;
  const bool negative = read_sign(s, pos);
  std::string digits;
  // At least one digit and nothing after it: "", "+", " 1 2" and "1_" all fail here, and the
  // message quotes the text as given, unstripped.
  if (read_digits(s, pos, digits) <= 0 || pos != s.size()) {
    throw InvalidArgumentError(
        fmt::format("invalid literal for int() with base 10: {}", quote_text(text)));
  }
  // Accumulate negatively so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    const int d = c - '0';
    // value * 10 - d stays at or above the minimum exactly when value is at least (kMin + d) / 10;
    // truncation toward zero rounds that negative quotient up to the smallest allowed integer.
    if (value < (kMin + d) / 10) {
      throw IntegerOutOfRangeError(fmt::format("integer out of range: {}", quote_text(text)), negative);
    }
    value = value * 10 - d;
  }
  if (!negative) {
    // Only the minimum has no positive counterpart: "9223372036854775808" reaches it and is
    // refused, while the same digits after '-' are returned.
    if (value == kMin) {
      throw IntegerOutOfRangeError(fmt::format("integer out of range: {}", quote_text(text)), false);
    }
    value = -value;
  }
  return value;
}

Duration parse_seconds(std::string_view text) {
  const std::string_view s = strip(text);
  std::size_t pos = 0;
  const bool negative = read_sign(s, pos);
  const std::string_view word = s.substr(pos);
  // Infinity and NaN words, in any case and after the sign, get a message of their own instead of
  // the generic not-a-float one.
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity") ||
      equals_ignoring_case(word, "nan")) {
    throw InvalidArgumentError(
        fmt::format("duration must be a finite number of seconds: {}", quote_text(text)));
  }

  std::string int_digits, frac_digits, exp_digits;
  const int n_int = read_digits(s, pos, int_digits);
  if (n_int < 0) throw_not_float(text);
  int n_frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    n_frac = read_digits(s, pos, frac_digits);
    if (n_frac < 0) throw_not_float(text);
  }
  if (n_int + n_frac == 0) throw_not_float(text);
  bool exp_negative = false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    exp_negative = read_sign(s, pos);
    if (read_digits(s, pos, exp_digits) <= 0) throw_not_float(text);
  }
  if (pos != s.size()) throw_not_float(text);

  // The rebuilt text drops the sign and the underscores, which from_chars would not accept; the
  // sign is applied after parsing.
  std::string clean = int_digits;
  if (n_frac > 0) clean += "." + frac_digits;
  if (!exp_digits.empty()) clean += (exp_negative ? "e-" : "e") + exp_digits;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Either far above any duration or far below a microsecond: tell them
    // apart by the decimal magnitude of the first non-zero digit.
    std::int64_t exponent = 0;
    for (char c : exp_digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
    const auto first = int_digits.find_first_not_of('0');
    // Worked: "1e400" has magnitude 1 and exponent 400, so it is out of range; "0.001e-400" has
    // magnitude -2 and exponent -400, so it reads as zero.
    const std::int64_t magnitude =
        first != std::string::npos
            ? static_cast<std::int64_t>(int_digits.size() - first)
            : -static_cast<std::int64_t>(frac_digits.find_first_not_of('0'));
    if (magnitude + exponent > 0) {
      throw InvalidArgumentError(fmt::format("duration out of range: {}", quote_text(text)));
    }
    return Duration(0);
  }
  if (ec != std::errc() || end != clean.data() + clean.size()) throw_not_float(text);
  if (negative) value = -value;
  const auto duration = seconds_to_duration(value);
  // A finite value too large for the microsecond range, e.g. 1e13 seconds, gets the same
  // out-of-range error.
  if (!duration) throw InvalidArgumentError(fmt::format("duration out of range: {}", quote_text(text)));
  return *duration;
}

bool parse_bool(std::string_view text) noexcept {
  // No stripping and no error: any other text, including "0", "no" or " true", is false.
  return equals_ignoring_case(text, "true") || text == "1" || equals_ignoring_case(text, "yes");
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to the empty text returns an empty string, not nullopt, so env_int and
  // env_seconds reject it and env_bool reads it as false rather than using the default.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int64_t parse_int_setting(std::string_view name, std::string_view text) {
  try {
    return parse_int(text);
  } catch (const IntegerOutOfRangeError& e) {
    // The name is prefixed and the sign flag carried over, so callers can still tell an overflow
    // from other invalid text.
    throw IntegerOutOfRangeError(fmt::format("{}: {}", name, e.what()), e.negative());
  } catch (const InvalidArgumentError& e) {
    throw InvalidArgumentError(fmt::format("{}: {}", name, e.what()));
  }
}

std::int64_t env_int(const std::string& name, std::int64_t default_value) {
  const auto value = get_env(name);
  return value ? parse_int_setting(name, *value) : default_value;
}

Duration env_seconds(const std::string& name, Duration default_value) {
  const auto value = get_env(name);
  if (!value) return default_value;
  try {
    return parse_seconds(*value);
  } catch (const InvalidArgumentError& e) {
    throw InvalidArgumentError(fmt::format("{}: {}", name, e.what()));
  }
}

bool env_bool(const std::string& name, std::string_view default_text) {
  return parse_bool(get_env(name).value_or(std::string(default_text)));
}

}  // namespace runtime
