/*
 * Validates the controller's gains, decay rate and integral bounds, and runs one control step.
 * Each `compute` call reads the integral and the previous error that the last call stored, so the
 * result depends on the order of the calls.
 */
#include "brevanta_protocol/utils/pid_controller.h"

#include <algorithm>
#include <cmath>

#include "runtime/errors.h"

namespace brevanta_protocol {

namespace {

double non_negative(double value, const char* message) {
  if (value < 0.0) throw runtime::InvalidArgumentError(message);
  return value;
}

}  // namespace

PIDController::PIDController(double kp_, double ki_, double kd_, double integral_decay_rate_,
                             double integral_min_, double integral_max_)
    : kp(non_negative(kp_, "Proportional gain (kp) must be non-negative.")),
      ki(non_negative(ki_, "Integral gain (ki) must be non-negative.")),
      kd(non_negative(kd_, "Derivative gain (kd) must be non-negative.")),
      integral_decay_rate(non_negative(integral_decay_rate_, "Integral decay rate must be non-negative.")),
      integral_min(integral_min_),
      integral_max(integral_max_) {
  // Equal bounds are rejected too. This check runs only after the four member initialisers have
  // validated the gains and the decay rate.
  if (integral_min_ >= integral_max_) {
    throw runtime::InvalidArgumentError("integral_min must be less than integral_max.");
  }
}

double PIDController::compute(double setpoint, double measured_value, double dt) {
  if (dt <= 0.0) throw runtime::InvalidArgumentError("Time step (dt) must be greater than 0.");
  const double error = setpoint - measured_value;
  // Decay, accumulate, clamp: in this order, with no clamp between the first two.
  double integral = _integral * std::exp(-integral_decay_rate * dt);
  integral = integral + error * dt;
  integral = std::max(integral_min, std::min(integral, integral_max));
  // The first step compares against a previous error of 0, so an error of 3 with dt 1 gives a
  // derivative of 3.
  const double derivative = (error - _prev_error) / dt;
  const double output = (kp * error + ki * integral) + kd * derivative;
  _integral = integral;
  _prev_error = error;
  return output;
}

}  // namespace brevanta_protocol
