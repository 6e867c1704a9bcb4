#include "capture/test_pattern.h"

#include <gtest/gtest.h>

#include <array>

namespace kalondra::capture {
namespace {

std::array<std::uint8_t, 4> pixel(const RawFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(TestPatternTest, RampShiftsBySevenLevelsPerFrame) {
  TestPattern pattern;
  EXPECT_EQ(pattern.info(), (DisplayInfo{0, 1280, 720, true}));
  struct Case {
    std::uint32_t frame, x, y;
    std::array<std::uint8_t, 4> bgra;
  };
  const Case cases[] = {
      {0, 0, 0, {0, 0, 0, 255}},
      {0, 1279, 719, {255, 207, 206, 255}},  // 1279 % 256, 719 % 256, 1998 % 256
      {0, 300, 10, {44, 10, 54, 255}},
      {1, 0, 0, {7, 7, 7, 255}},
      {1, 255, 0, {6, 7, 6, 255}},
      {37, 0, 0, {3, 3, 3, 255}},  // 259 % 256
  };
  std::uint32_t done = 0;
  RawFrame frame;
  for (const auto& c : cases) {
    while (done <= c.frame) {
      auto next = pattern.next_frame();
      ASSERT_TRUE(next && *next);
      frame = std::move(**next);
      ++done;
    }
    ASSERT_EQ(frame.width, 1280u);
    ASSERT_EQ(frame.height, 720u);
    ASSERT_EQ(frame.stride, 1280u * 4);
    ASSERT_EQ(frame.pixels.size(), 1280u * 4 * 720);
    EXPECT_EQ(pixel(frame, c.x, c.y), c.bgra) << c.frame << " " << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace kalondra::capture
