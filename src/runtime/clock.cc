/*
 * Supplies the process-wide real clock and sleeper: time reads go straight to the standard system
 * and steady clocks, and sleeps go through interruptible_sleep.
 */
#include "runtime/clock.h"

#include "runtime/interrupt.h"

namespace runtime {
namespace {

class RealClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(Duration d) override { interruptible_sleep(d); }
};

}  // namespace

Clock& Clock::real() {
  // Built on the first call; every later call returns this same object.
  static RealClock clock;
  return clock;
}

Sleeper& Sleeper::real() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace runtime
