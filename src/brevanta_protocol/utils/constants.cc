/*
 * Computes the timing budgets once per process from BREVANTA_TIME_BETWEEN_STREAM_REQUESTS and
 * checks that they nest inside one another, up to the server time-out. compute_timing_constants is
 * the pure step. timing_constants caches its result, or its error, through LoadOnce.
 * ensure_library_loaded chains that load with the task settings load.
 */
#include "brevanta_protocol/utils/constants.h"

#include <algorithm>
#include <string>

#include "brevanta_protocol/auto_annotation_task/settings.h"
#include "runtime/load_once.h"
#include "runtime/no_destructor.h"
#include "runtime/settings.h"

namespace brevanta_protocol {
namespace {

// Bound of the environment value, so that derived budgets and their
// conversions to microseconds cannot overflow.
constexpr std::int64_t kTimeBetweenStreamRequestsBound = 1'000'000'000'000;

// For example, "5" gives 5 and 10^15 gives 10^12. Text whose integer overflows int64 arrives here
// as IntegerOutOfRangeError. Text that does not parse propagates its own error.
std::int64_t convert_time_between_stream_requests(const std::string& text) {
  try {
    return std::clamp(runtime::parse_int_setting(kTimeBetweenStreamRequestsEnv, text),
                      -kTimeBetweenStreamRequestsBound, kTimeBetweenStreamRequestsBound);
  } catch (const runtime::IntegerOutOfRangeError& e) {
    return e.negative() ? -kTimeBetweenStreamRequestsBound : kTimeBetweenStreamRequestsBound;
  }
}

// On failure, the AssertionError carries the check's message verbatim.
void check(bool holds, const char* message) {
  if (!holds) throw runtime::AssertionError(message);
}

}  // namespace

TimingConstants compute_timing_constants(std::optional<std::string> env_value) {
  TimingConstants c;
  if (env_value) c.TIME_BETWEEN_STREAM_REQUESTS = convert_time_between_stream_requests(*env_value);
  // With the default of 60 this is max(43, 63) = 63. A value of 10 gives max(43, 13) = 43, so
  // XREAD_DURATION sets the floor.
  c.SINGLE_BUFFER_WAIT_SECONDS = std::max(c.XREAD_DURATION + 3, c.TIME_BETWEEN_STREAM_REQUESTS + 3);
  c.GRPC_STREAM_READ_MESSAGE_TIMEOUT = c.XREAD_DURATION + 6;
  c.GRPC_STREAM_FUTURE_TIMEOUT = 3;

  // The checks run in order and the first failure throws. A value of 1800 gives a wait of 1803,
  // which passes checks 1 to 3 and fails check 4, since 1803 is not below 1800.
  check(c.TIME_BETWEEN_STREAM_REQUESTS < c.SINGLE_BUFFER_WAIT_SECONDS, "Stream request too slow [1]");
  check(c.XREAD_DURATION < c.SINGLE_BUFFER_WAIT_SECONDS, "Buffer wait too short [2]");
  check(c.SINGLE_BUFFER_WAIT_SECONDS < c.TOTAL_BUFFER_EXECUTION_SECONDS, "Buffer waiting too long [3]");
  check(c.SINGLE_BUFFER_WAIT_SECONDS < c.MAX_MODEL_EXECUTION_SECONDS, "Buffer waits too long [4]");
  check(c.MAX_MODEL_EXECUTION_SECONDS < c.TOTAL_BUFFER_EXECUTION_SECONDS, "Model execution too long [5]");
  check(c.MAX_MODEL_EXECUTION_SECONDS <=
            c.REQUEST_STREAM_TOTAL_TIMEOUT - c.XREAD_DURATION - c.RUNNER_RESPONSE_BUFFER,
        "Model execution too long [6]");
  check(c.TOTAL_BUFFER_EXECUTION_SECONDS <= c.REQUEST_STREAM_TOTAL_TIMEOUT - c.RUNNER_RESPONSE_BUFFER,
        "Buffer execution too long [7]");
  check(c.REQUEST_STREAM_TOTAL_TIMEOUT <= c.SERVER_TIMEOUT - c.RUNNER_RESPONSE_BUFFER,
        "Total timeout too long [7]");
  return c;
}

const TimingConstants& timing_constants() {
  static runtime::NoDestructor<runtime::LoadOnce<TimingConstants>> constants;
  // The environment is read only inside this lambda, so a change to the variable after the first
  // call has no effect.
  return constants->get([] { return compute_timing_constants(runtime::get_env(kTimeBetweenStreamRequestsEnv)); });
}

// The constants load first; when they fail, task_settings is never reached.
void ensure_library_loaded() {
  (void)timing_constants();
  (void)task_settings();
}

}  // namespace brevanta_protocol
