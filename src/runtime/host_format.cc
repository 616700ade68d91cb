/*
 * Renders durations, doubles and command lines as text in the host's formats. Each function builds
 * its result from its argument alone, with fmt and std::to_chars doing the digit work, and
 * shell_join calls shell_quote once per argument.
 */
#include "runtime/host_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace runtime {

std::string format_timedelta(Duration d) {
  constexpr std::int64_t kMicrosPerSecond = 1'000'000;
  constexpr std::int64_t kSecondsPerDay = 86'400;
  const std::int64_t total_us = d.count();
  // Floor division, so that the remainder is never negative.
  std::int64_t total_s = total_us / kMicrosPerSecond;
  std::int64_t micros = total_us % kMicrosPerSecond;
  // Worked: -1 microsecond gives total_s 0 and micros -1, corrected here to total_s -1 and micros
  // 999999.
  if (micros < 0) {
    micros += kMicrosPerSecond;
    total_s -= 1;
  }
  std::int64_t days = total_s / kSecondsPerDay;
  std::int64_t seconds = total_s % kSecondsPerDay;
  // The same borrow for days: total_s -90000 gives days -1 and seconds -3600, corrected to days -2
  // and seconds 82800, which prints "-2 days, 23:00:00".
  if (seconds < 0) {
    seconds += kSecondsPerDay;
    days -= 1;
  }
  std::string text;
  if (days != 0) {
    text = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
  }
  // Hours are not padded, so 3725 seconds read 1:02:05.
  fmt::format_to(std::back_inserter(text), "{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60,
                 seconds % 60);
  if (micros != 0) fmt::format_to(std::back_inserter(text), ".{:06}", micros);
  return text;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Exponents outside -4..15 return the text of to_chars unchanged, e.g. 1e-05 or 1e+16.
  if (exponent < -4 || exponent >= 16) return std::string(sci);

  const bool negative = sci.front() == '-';
  std::string mantissa(sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The decimal point goes after digit number (exponent + 1).
  std::string text;
  // Worked: 12.5 gives digits "125" and point 2, so "12.5"; 640.0 gives "64" and point 3, padded
  // to "640.0"; 0.001 gives "1" and point -2, so "0.001"; zero gives "0" and point 1, so "0.0".
  const int point = exponent + 1;
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + text : text;
}

std::string shell_quote(std::string_view arg) {
  if (arg.empty()) return "''";
  bool safe = true;
  for (unsigned char c : arg) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("@%+=:,./-_").find(static_cast<char>(c)) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(arg);
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so each one closes the quoting, adds a
      // double-quoted quote and reopens: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_join(const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += shell_quote(args[i]);
  }
  return joined;
}

}  // namespace runtime
