#include "brevanta_protocol/utils/unbuffered_stream.h"

#include <string>

#include "brevanta/utils/logging.h"
#include "runtime/settings.h"

namespace brevanta_protocol::detail {

void log_stream_failure_if_debug(const runtime::Error& error) noexcept {
  try {
    if (runtime::get_env("LOG_LEVEL").value_or("INFO") != "DEBUG") return;
    brevanta::logging::logger().exception("%s", std::string(error.what()));
  } catch (...) {
    // Logging is best effort; the failure itself is rethrown by the caller.
  }
}

}  // namespace brevanta_protocol::detail
