/*
 * Passes a positive loop interval through unchanged; for zero or a negative one it writes the
 * warning naming the setting, the given value and the floor, then returns the floor.
 */
#include "brevanta_protocol/utils/auto_annotation_task/interval_floor.h"

#include "runtime/host_format.h"

namespace brevanta_protocol {

runtime::Duration floor_interval(runtime::Duration interval, runtime::Duration floor, const char* name,
                                 brevanta::logging::LoggerLike& logger) {
  if (interval > runtime::Duration::zero()) return interval;
  logger.warning("%s must be greater than 0 (got %s); using %s", name, runtime::format_timedelta(interval),
                 runtime::format_timedelta(floor));
  return floor;
}

}  // namespace brevanta_protocol
