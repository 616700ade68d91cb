// Setting texts: see targets.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brevanta_protocol/utils/constants.h"
#include "fuzz/targets.h"
#include "runtime/errors.h"
#include "runtime/settings.h"

namespace brevanta_fuzz {

// Returns quietly when the property holds; otherwise it prints `what` on stderr and aborts, which
// ends the process.
void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

namespace {

// Lowercases only the ASCII letters A to Z, so "YeS" becomes "yes" and matches, while " true" or
// "true\n" keeps its extra byte and does not.
bool lower_equals_one_of(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true" || lower == "1" || lower == "yes";
}

}  // namespace

int fuzz_settings(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    // Any exception other than InvalidArgumentError escapes this function and counts as a failure.
    const std::int64_t value = runtime::parse_int(text);
    // Its own decimal form reads back as the same value.
    check(runtime::parse_int(std::to_string(value)) == value, "parse_int round trip");
  } catch (const runtime::InvalidArgumentError&) {
  }

  try {
    // Only checks that no other exception type escapes; the duration itself is not used.
    const runtime::Duration d = runtime::parse_seconds(text);
    (void)d;
  } catch (const runtime::InvalidArgumentError&) {
  }

  // parse_bool must accept exactly these three words, ignoring ASCII case, and reject every other
  // text.
  check(runtime::parse_bool(text) == lower_equals_one_of(text), "parse_bool rule");

  try {
    const brevanta_protocol::TimingConstants c = brevanta_protocol::compute_timing_constants(std::string(text));
    // Constants that the code rejects may throw either error type; only constants it accepts are
    // checked for order.
    check(c.TIME_BETWEEN_STREAM_REQUESTS < c.SINGLE_BUFFER_WAIT_SECONDS, "accepted constants break check 1");
    check(c.SINGLE_BUFFER_WAIT_SECONDS < c.MAX_MODEL_EXECUTION_SECONDS, "accepted constants break check 4");
  } catch (const runtime::InvalidArgumentError&) {
  } catch (const runtime::AssertionError&) {
  }

  const std::string quoted = runtime::quote_text(text);
  // Even an empty text must come back with at least its two quotes.
  check(quoted.size() >= 2, "quoted text has its quotes");
  return 0;
}

}  // namespace brevanta_fuzz
