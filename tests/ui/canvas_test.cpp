/*
 * Checks rectangle filling, outlining and length conversion by drawing on tiny in-memory canvases
 * and comparing the result with pictures written as text. Board owns the pixels, lends them to a
 * Canvas for drawing, and then turns them into rows that can be compared and read in a failure
 * message.
 */
#include "ui/canvas.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kalondra::ui {
namespace {

constexpr Colour kInk = 0xC2591B;

// A small canvas and a picture of it as text: '#' for ink, '.' for anything else.
struct Board {
  // These come before pixels because its initialiser uses both: Board{6, 3} starts with 18 zeroed
  // pixels.
  std::int32_t width, height;
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(std::size_t(width) * height, 0);
  Canvas canvas() { return {pixels, width, height}; }
  std::string rows() const {
    std::string out;
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x)
        out += pixels[std::size_t(y) * width + x] == kInk ? '#' : '.';
      out += '\n';
    }
    return out;
  }
};

// Clipping has to work on the true edges. With kMin as origin and kMax as size the exclusive end
// is -1, so nothing reaches column or row 0.
TEST(CanvasTest, FillRectClipsToTheCanvas) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int32_t x, y, w, h;
    const char* picture;  // 6 x 3
  } cases[] = {
      {-5, 0, 10, 1, "#####.\n......\n......\n"},  // columns 0 to 4
      {2, 1, 0, 5, "......\n......\n......\n"},    // empty width
      {2, 1, 3, -1, "......\n......\n......\n"},   // negative height
      {6, 0, 4, 3, "......\n......\n......\n"},    // right of the canvas
      {1, 1, 2, 1, "......\n.##...\n......\n"},
      {4, 2, kMax, kMax, "......\n......\n....##\n"},  // x + w would wrap in 32 bits
      {kMin, kMin, kMax, kMax, "......\n......\n......\n"},
      {-1, -1, 100, 100, "######\n######\n######\n"},
  };
  for (const auto& c : cases) {
    Board board{6, 3};
    Canvas canvas = board.canvas();
    fill_rect(canvas, c.x, c.y, c.w, c.h, kInk);
    EXPECT_EQ(board.rows(), c.picture) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

// Clipping must not invent edges: the 4 x 4 rectangle at 3,2 has its right side in column 6 and
// its bottom in row 5, so just the top and left sides show.
TEST(CanvasTest, StrokeRectDrawsAnOutlineInsideTheRectangle) {
  struct Case {
    std::int32_t x, y, w, h;
    const char* picture;  // 5 x 4
  } cases[] = {
      {1, 1, 1, 1, ".....\n.#...\n.....\n.....\n"},  // one pixel
      {0, 0, 4, 3, "####.\n#..#.\n####.\n.....\n"},
      {3, 2, 4, 4, ".....\n.....\n...##\n...#.\n"},  // cut at the right and bottom edges
      {1, 1, 0, 2, ".....\n.....\n.....\n.....\n"},  // empty: no outline at all
      {1, 1, 3, 0, ".....\n.....\n.....\n.....\n"},
  };
  for (const auto& c : cases) {
    Board board{5, 4};
    Canvas canvas = board.canvas();
    stroke_rect(canvas, c.x, c.y, c.w, c.h, kInk);
    EXPECT_EQ(board.rows(), c.picture) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  // A one-pixel outline has all four sides on the same pixel, so index 210 alone may change among
  // the 400.
  Board big{20, 20};
  Canvas canvas = big.canvas();
  stroke_rect(canvas, 10, 10, 1, 1, kInk);
  for (std::size_t i = 0; i < big.pixels.size(); ++i)
    EXPECT_EQ(big.pixels[i] == kInk, i == 10 * 20 + 10) << i;
}

// Truncation goes towards zero, so -2.7 gives -2 and not -3. NaN gives 0 and values beyond 32 bits
// stop at the limits, cases a bare cast leaves undefined.
TEST(CanvasTest, LengthsBecomePixelCountsByTruncation) {
  struct Case {
    float value;
    std::int32_t pixels;
  } cases[] = {
      {2.7f, 2},
      {-2.7f, -2},
      {0.999f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e12f, std::numeric_limits<std::int32_t>::max()},
      {-1e12f, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {460.0f * 1.5f, 690},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pixels(c.value), c.pixels) << c.value;
}

}  // namespace
}  // namespace kalondra::ui
