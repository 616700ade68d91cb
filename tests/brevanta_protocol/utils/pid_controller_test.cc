/*
 * Checks the PID controller's step arithmetic, the decay and clamping of its integral, and its
 * refusal of bad arguments. The tests read the stored integral and previous error after each
 * compute call, because one call's state feeds the next call's integral and derivative. When the
 * time step is left out, it is 1. The time-step case also shows that a refused call leaves that
 * state untouched.
 */
#include "brevanta_protocol/utils/pid_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace brevanta_protocol {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PIDControllerTest, WorkedStepsGiveTermsAndOutput) {
  // The integral grows by error times dt, and the derivative is the change in error over dt from a
  // starting previous error of 0. So the first output is 1*6 + 0.5*12 + 0.25*3 = 12.75.
  PIDController pid(1.0, 0.5, 0.25);
  // error 6, integral 12, derivative 3.
  EXPECT_DOUBLE_EQ(pid.compute(10, 4, 2.0), 12.75);
  EXPECT_DOUBLE_EQ(pid.integral(), 12.0);
  EXPECT_DOUBLE_EQ(pid.prev_error(), 6.0);
  // error 2, integral 14, derivative -4.
  EXPECT_DOUBLE_EQ(pid.compute(10, 8, 1.0), 8.0);
  EXPECT_DOUBLE_EQ(pid.integral(), 14.0);
  EXPECT_DOUBLE_EQ(pid.prev_error(), 2.0);
}

TEST(PIDControllerTest, IntegralDecaysThenAccumulatesThenClamps) {
  struct Case {
    std::string name;
    double decay_rate;
    std::vector<double> integrals;
  };
  const std::vector<Case> cases = {
      // Halves per unit of time: 3, 1.5+3, 2.25+3 -> 5, 2.5+3 -> 5.
      {"halving decay", std::log(2.0), {3.0, 4.5, 5.0, 5.0}},
      {"no decay", 0.0, {3.0, 5.0, 5.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only ki is set, so the output equals the integral. With dt 1, each call multiplies the
    // integral by exp(-decay_rate), adds the error 3, then clamps to [-5, 5].
    PIDController pid(0.0, 1.0, 0.0, c.decay_rate, -5.0, 5.0);
    for (double expected : c.integrals) {
      const double output = pid.compute(3.0, 0.0);
      EXPECT_NEAR(pid.integral(), expected, 1e-12);
      EXPECT_NEAR(output, expected, 1e-12);
    }
  }
}

TEST(PIDControllerTest, DecayingIntegralApproachesItsFixedPoint) {
  PIDController pid(0.0, 1.0, 0.0, 0.1);
  for (int i = 0; i < 500; ++i) pid.compute(1.0, 0.0);
  // The integral settles where I = I*exp(-0.1) + 1. After 500 steps the remaining gap has shrunk
  // by about exp(-50), far inside the tolerance.
  EXPECT_NEAR(pid.integral(), 1.0 / (1.0 - std::exp(-0.1)), 1e-9);
  EXPECT_NEAR(pid.integral(), 10.508, 1e-3);
}

TEST(PIDControllerTest, ZeroGainsGiveZeroOutputWhileIntegralAccumulates) {
  PIDController pid(0.0, 0.0, 0.0);
  // The error is 1e9 - (-1e9) = 2e9 per call, so two calls leave 4e9 even though zero gains zero
  // the output.
  EXPECT_EQ(pid.compute(1e9, -1e9), 0.0);
  EXPECT_EQ(pid.compute(1e9, -1e9), 0.0);
  EXPECT_DOUBLE_EQ(pid.integral(), 4e9);
}

TEST(PIDControllerTest, OutputIsNeverBounded) {
  PIDController pid(1.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(pid.compute(0.0, 1e12), -1e12);
}

TEST(PIDControllerTest, ConstructorRefusesFirstBadParameterInOrder) {
  struct Case {
    std::string name;
    double kp, ki, kd, decay, min, max;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"negative kp", -1, 0, 0, 0, -kInf, kInf, "Proportional gain (kp) must be non-negative."},
      {"negative kp and ki report kp", -1, -1, 0, 0, -kInf, kInf, "Proportional gain (kp) must be non-negative."},
      {"negative ki", 0, -1, 0, 0, -kInf, kInf, "Integral gain (ki) must be non-negative."},
      {"negative kd", 0, 0, -1, 0, -kInf, kInf, "Derivative gain (kd) must be non-negative."},
      {"negative decay", 0, 0, 0, -0.1, -kInf, kInf, "Integral decay rate must be non-negative."},
      {"equal bounds", 0, 0, 0, 0, 1, 1, "integral_min must be less than integral_max."},
      {"min above max", 0, 0, 0, 0, 2, 1, "integral_min must be less than integral_max."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The second case breaks both kp and ki and reports kp, which shows kp is checked first.
      // Equal bounds are refused, like reversed ones.
      PIDController(c.kp, c.ki, c.kd, c.decay, c.min, c.max);
      ADD_FAILURE() << "no error";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PIDControllerTest, NonPositiveTimeStepIsRefusedWithoutChangingState) {
  PIDController pid(1.0, 1.0, 1.0);
  // Error 4 with dt 1 sets both the integral and the previous error to 4, the values the refused
  // calls must leave alone.
  pid.compute(5.0, 1.0);
  for (double dt : {0.0, -1.0}) {
    SCOPED_TRACE(dt);
    try {
      pid.compute(5.0, 0.0, dt);
      ADD_FAILURE() << "no error";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "Time step (dt) must be greater than 0.");
    }
    EXPECT_DOUBLE_EQ(pid.integral(), 4.0);
    EXPECT_DOUBLE_EQ(pid.prev_error(), 4.0);
  }
}

}  // namespace
}  // namespace brevanta_protocol
