// The floor of the task's periodic loops.
//
// A background loop of a task that waits a configured interval between its
// passes must never repeat without pause: an interval of zero or less is
// replaced by a floor, with a warning through the task's logger. Pure apart
// from the log line; safe on any thread.
#pragma once

#include "brevanta/utils/logging.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

// `interval` when positive; otherwise `floor`, after the warning
// "<name> must be greater than 0 (got <interval>); using <floor>".
runtime::Duration floor_interval(runtime::Duration interval, runtime::Duration floor, const char* name,
                                 brevanta::logging::LoggerLike& logger);

}  // namespace brevanta_protocol
