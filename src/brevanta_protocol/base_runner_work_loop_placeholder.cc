// Minimal work-loop operations until the work loop lands.
#include "brevanta_protocol/base_runner.h"

namespace brevanta_protocol {

void BaseRunner::_long_poll_loop() {}

// The flag is set under `_stop_wait_lock` so that a waiter in `_wait_unless_stopped` cannot test
// it just before the notify and then sleep through it.
void BaseRunner::_set_stop_flag() {
  {
    std::lock_guard lock(_stop_wait_lock);
    is_stop = true;
  }
  _stop_wait_cv.notify_all();
}

bool BaseRunner::_wait_unless_stopped(runtime::Duration d) {
  // A sleeper other than the real one gets the whole pause, which a stop does not cut short; the
  // flag is read only afterwards.
  if (&sleeper() != &runtime::Sleeper::real()) {
    sleeper().sleep_for(d);
    return is_stop.load();
  }
  std::unique_lock lock(_stop_wait_lock);
  _stop_wait_cv.wait_for(lock, d, [&] { return is_stop.load(); });
  return is_stop.load();
}

void BaseRunner::_cancel_active_streams() {
  std::lock_guard lock(_active_streams_lock);
  for (const auto& call : _active_streams) call->cancel();
}

}  // namespace brevanta_protocol

