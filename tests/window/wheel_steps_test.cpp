// Fractions of a notch, as precision touchpads send them, add up to whole wheel steps per axis.

#include "window/wheel_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kalondra::window {
namespace {

struct Movement {
  double x, y;
  WheelSteps steps;  // what this movement completes
};

TEST(WheelAccumulator, AddsFractionsUpToWholeSteps) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<Movement> movements;
  };
  const Case cases[] = {
      {"whole notches go out at once", {{0, 1, {0, 1}}, {0, -2, {0, -2}}, {3, 0, {3, 0}}}},
      {"a third of a notch three times",
       {{0, 1.0 / 3, {0, 0}}, {0, 1.0 / 3, {0, 0}}, {0, 1.0 / 3, {0, 1}}}},
      // A precision touchpad's 12-unit messages (SDL's float): ten make a notch, not eleven.
      {"tenths as floats",
       {{0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {}},
        {0, 0.1f, {0, 1}},
        {0, 0.1f, {}}}},
      {"tenths as doubles, backwards",
       {{-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {}},
        {-0.1, 0, {-1, 0}}}},
      {"the remainder of a step waits", {{0, 1.75, {0, 1}}, {0, 0.25, {0, 1}}}},
      {"turning back starts afresh",
       {{0, 0.9, {0, 0}}, {0, -0.5, {0, 0}}, {0, -0.5, {0, -1}}, {0, 0.5, {0, 0}}}},
      {"after a step the other way, the old fraction is gone",
       {{0, 1.5, {0, 1}}, {0, -1, {0, -1}}, {0, 0.5, {0, 0}}}},
      {"each axis on its own",
       {{0.6, 0.6, {0, 0}}, {-0.6, 0.6, {0, 1}}, {-0.6, 0, {-1, 0}}, {0, -0.3, {0, 0}}}},
      {"no movement on an axis keeps its fraction",
       {{0.7, 0, {0, 0}}, {0, 1, {0, 1}}, {0.3, 0, {1, 0}}}},
      {"the 16-bit range, and nothing carried over",
       {{1e9, -1e9, {32767, -32768}}, {0.5, -0.5, {0, 0}}, {0.5, -0.5, {1, -1}}}},
      {"not a number counts as nothing",
       {{0.5, 0, {0, 0}}, {std::nan(""), std::nan(""), {0, 0}}, {0.5, 0, {1, 0}}}},
      {"an infinite movement is the edge of the range", {{kInf, -kInf, {32767, -32768}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WheelAccumulator wheel;
    for (std::size_t i = 0; i < c.movements.size(); ++i) {
      const Movement& m = c.movements[i];
      const WheelSteps got = wheel.add(m.x, m.y);
      EXPECT_EQ(got.dx, m.steps.dx) << "movimiento " << i;
      EXPECT_EQ(got.dy, m.steps.dy) << "movimiento " << i;
    }
  }
}

TEST(WheelAccumulator, ResetDropsTheFractions) {
  WheelAccumulator wheel;
  EXPECT_EQ(wheel.add(0.9, -0.9), WheelSteps{});
  wheel.reset();
  EXPECT_EQ(wheel.add(0.2, -0.2), WheelSteps{});
  EXPECT_EQ(wheel.add(0.8, -0.8), (WheelSteps{1, -1}));
}

}  // namespace
}  // namespace kalondra::window
