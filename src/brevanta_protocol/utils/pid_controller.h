// A discrete proportional-integral-derivative controller.
//
// Each `compute` step takes a setpoint, a measured value and a time step and
// returns kp*error + ki*integral + kd*derivative, where error = setpoint -
// measured value. Unlike a textbook controller the integral first decays
// exponentially with the time step (rate `integral_decay_rate` per unit of
// time), then accumulates the new error, then is clamped to
// [`integral_min`, `integral_max`]. The output itself is never clamped: the
// caller bounds it.
//
// The controller has no clock and no lock. It is thread-compatible: callers
// serialise `compute` (the frame-drop chance controller calls it only under
// its own lock). The six parameters are public and read afresh at every step;
// changing them later is not validated again.
#pragma once

#include <limits>

namespace brevanta_protocol {

class PIDController {
 public:
  // Fails with runtime::InvalidArgumentError, on the first failing check in
  // parameter order, when a gain or the decay rate is negative or when
  // `integral_min` is not strictly below `integral_max`.
  PIDController(double kp, double ki, double kd, double integral_decay_rate = 0.0,
                double integral_min = -std::numeric_limits<double>::infinity(),
                double integral_max = std::numeric_limits<double>::infinity());

  // One control step; `dt` is the time since the previous step, in the unit of
  // the decay rate. Updates the integral and the previous error and returns
  // the unclamped output. Fails with runtime::InvalidArgumentError "Time step
  // (dt) must be greater than 0." when `dt` <= 0, before any state changes.
  double compute(double setpoint, double measured_value, double dt = 1.0);

  // The accumulated, decayed and clamped integral (0.0 after construction).
  double integral() const { return _integral; }
  // The error of the last step (0.0 after construction).
  double prev_error() const { return _prev_error; }

  double kp;
  double ki;
  double kd;
  double integral_decay_rate;
  double integral_min;
  double integral_max;

 private:
  double _prev_error = 0.0;
  double _integral = 0.0;
};

}  // namespace brevanta_protocol
