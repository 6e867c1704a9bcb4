#include "window/wheel_steps.h"

#include <cmath>

namespace kalondra::window {

namespace {

constexpr double kHair = 1e-9;

}  // namespace

WheelSteps WheelAccumulator::add(double x, double y) {
  return WheelSteps{take(x_, x), take(y_, y)};
}

void WheelAccumulator::reset() {
  x_ = 0;
  y_ = 0;
}

std::int16_t WheelAccumulator::take(double& remainder, double delta) {
  if (std::isnan(delta) || delta == 0) return 0;
  if ((delta > 0) != (remainder > 0) && remainder != 0) remainder = 0;
  const double total = remainder + delta;
  // Fractions such as tenths do not add up to exactly 1 in binary: what lies within a hair of a
  // whole step counts as that step.
  const double whole = std::trunc(total + std::copysign(kHair, total));
  if (whole < -32768 || whole > 32767) {
    remainder = 0;
    return whole > 0 ? 32767 : -32768;
  }
  remainder = total - whole;
  return static_cast<std::int16_t>(whole);
}

}  // namespace kalondra::window
