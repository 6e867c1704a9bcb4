#pragma once
// A canvas over a pixel buffer that a test reads back: what the screens and the bar drew.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/canvas.h"
#include "ui/shared.h"

namespace kalondra::testing {

struct Board {
  std::int32_t width, height;
  std::vector<std::uint32_t> pixels;
  Board(std::int32_t w, std::int32_t h) : width(w), height(h), pixels(std::size_t(w) * h, 0) {}
  ui::Canvas canvas() { return {pixels, width, height}; }
  std::uint32_t at(std::int32_t x, std::int32_t y) const {
    return pixels[std::size_t(y) * width + x];
  }
  // How many pixels of the rectangle have exactly this colour.
  std::size_t count(ui::Rect r, ui::Colour c) const {
    std::size_t n = 0;
    for (std::int32_t y = r.y; y < r.y + r.h; ++y)
      for (std::int32_t x = r.x; x < r.x + r.w; ++x) n += at(x, y) == c;
    return n;
  }
};

}  // namespace kalondra::testing
