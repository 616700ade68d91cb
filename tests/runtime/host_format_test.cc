/*
 * Checks three host-style text formatters against tables of expected output: format_timedelta for
 * Duration values, float_repr for doubles, and shell_quote with shell_join for command arguments.
 * Each test walks its table and tags any failing comparison with the row's name, so one failure
 * does not hide the rows after it.
 */
#include "runtime/host_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace runtime {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// One row of the duration table: a label for failure messages, the input Duration and the exact
// text expected from format_timedelta.
struct TimedeltaCase {
  const char* name;
  Duration value;
  const char* text;
};

TEST(FormatTimedeltaTest, WritesTheHostTimeDeltaText) {
  // A negative duration keeps a negative day count and a positive time of day: -1 s is -1 day plus
  // 86399 s, giving "-1 day, 23:59:59". Six fraction digits appear only when the microseconds are
  // not zero, and there is no day part under 86400 s. "day" is singular only for a count of
  // exactly 1 or -1. For example, 90061 s is 86400 + 3661 s, which gives "1 day, 1:01:01".
  const TimedeltaCase cases[] = {
      {"zero", Duration::zero(), "0:00:00"},
      {"fraction", microseconds(12'480'000), "0:00:12.480000"},
      {"one_microsecond", microseconds(1), "0:00:00.000001"},
      {"hours_minutes", seconds(3725), "1:02:05"},
      {"one_day", seconds(90061), "1 day, 1:01:01"},
      {"two_days", seconds(2 * 86400 + 59), "2 days, 0:00:59"},
      {"minus_one_second", seconds(-1), "-1 day, 23:59:59"},
      {"minus_one_microsecond", microseconds(-1), "-1 day, 23:59:59.999999"},
      {"minus_two_days", seconds(-2 * 86400), "-2 days, 0:00:00"},
      {"just_under_a_day", microseconds(86'399'999'999), "23:59:59.999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timedelta(c.value), c.text) << c.name;
  }
}

TEST(FloatReprTest, WritesTheShortestRoundTripText) {
  // Whole numbers still get ".0", and -0.0 keeps its sign. The exponent form starts below 1e-4 and
  // at 1e16; its exponent carries a sign and at least two digits, as in "1e-05".
  const struct {
    const char* name;
    double value;
    const char* text;
  } cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative_zero", -0.0, "-0.0"},
      {"minus_one", -1.0, "-1.0"},
      {"fraction", 12.5, "12.5"},
      {"whole", 640.0, "640.0"},
      {"tenth", 0.1, "0.1"},
      {"small_fixed", 0.0001, "0.0001"},
      {"small_scientific", 0.00001, "1e-05"},
      {"large_fixed", 1e15, "1000000000000000.0"},
      {"large_scientific", 1e16, "1e+16"},
      {"large_scientific_digits", 1.5e16, "1.5e+16"},
      {"hundred_thousand", 100000.0, "100000.0"},
      {"long_fraction", 1.0 / 3.0, "0.3333333333333333"},
      {"inf", std::numeric_limits<double>::infinity(), "inf"},
      {"minus_inf", -std::numeric_limits<double>::infinity(), "-inf"},
      {"nan", std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.value), c.text) << c.name;
  }
}

// Characters such as letters, digits, '=', ',', ':', '/', '_', '-' and '.' pass unquoted. A blank,
// '?' or a non-ASCII byte wraps the whole argument in single quotes. An inner single quote closes
// the quoting, is written inside double quotes, and then the quoting reopens.
TEST(ShellQuoteTest, QuotesOnlyWhatTheShellWouldSplitOrExpand) {
  const struct {
    const char* name;
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"empty", "", "''"},
      {"safe_chars", "stream=index,width,height:format=format_name,duration", "stream=index,width,height:format=format_name,duration"},
      {"url", "https://host/a_b-c.mp4", "https://host/a_b-c.mp4"},
      {"blank", "a b", "'a b'"},
      {"question_mark", "v.mp4?x=1", "'v.mp4?x=1'"},
      {"single_quote", "it's", "'it'\"'\"'s'"},
      {"non_ascii", "caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.arg), c.quoted) << c.name;
  }
  // shell_join quotes each argument and puts one space between them, so an empty argument still
  // shows as '' and an empty list gives an empty string.
  EXPECT_EQ(shell_join({"ffprobe", "-i", "a b", ""}), "ffprobe -i 'a b' ''");
  EXPECT_EQ(shell_join({}), "");
}

}  // namespace
}  // namespace runtime
