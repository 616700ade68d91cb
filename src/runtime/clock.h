// Injectable time sources and sleeper.
//
// Every duration the library waits for goes through a `Clock` (wall time and
// monotonic time) and a `Sleeper`, so that tests can drive time by hand
// (see tests/support/fake_clock.h). The real implementations are process-wide
// singletons, thread-safe and never destroyed.
#pragma once

#include <chrono>

namespace runtime {

using Duration = std::chrono::microseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Converts decimal seconds to a `Duration`, rounded to the nearest microsecond
// (half to even).
inline Duration seconds_d(double s) {
  return std::chrono::round<Duration>(std::chrono::duration<double>(s));
}
// Converts a `Duration` to decimal seconds.
inline double to_seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A source of wall and monotonic time. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;

  // The real clocks of the process.
  static Clock& real();
};

// Blocks the calling thread for a duration. Thread-safe.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(Duration d) = 0;

  // The real sleeper of the process; on the main thread a user interrupt
  // ends its sleep with `Interrupt` (runtime/interrupt.h).
  static Sleeper& real();
};

}  // namespace runtime
