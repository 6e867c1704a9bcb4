#include "ui/canvas.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalondra::ui {

std::int32_t to_pixels(float value) {
  if (std::isnan(value)) return 0;
  constexpr float kMax = 2147483648.0f;  // 2^31: the first float past the range
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

void fill_rect(Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
               Colour colour) {
  // 64-bit ends: x + w must not wrap around for rectangles far off the canvas.
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t bottom = std::min<std::int64_t>(canvas.height, std::int64_t{y} + h);
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t right = std::min<std::int64_t>(canvas.width, std::int64_t{x} + w);
  if (top >= bottom || left >= right) return;
  for (std::int64_t row = top; row < bottom; ++row) {
    auto line = canvas.pixels.subspan(static_cast<std::size_t>(row * canvas.width));
    std::fill(line.begin() + left, line.begin() + right, colour);
  }
}

void stroke_rect(Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                 Colour colour) {
  // An empty rectangle has no outline (its "last" row or column would lie outside it).
  if (w <= 0 || h <= 0) return;
  const std::int64_t last_row = std::int64_t{y} + h - 1;
  const std::int64_t last_column = std::int64_t{x} + w - 1;
  fill_rect(canvas, x, y, w, 1, colour);
  if (last_row <= std::numeric_limits<std::int32_t>::max())
    fill_rect(canvas, x, static_cast<std::int32_t>(last_row), w, 1, colour);
  fill_rect(canvas, x, y, 1, h, colour);
  if (last_column <= std::numeric_limits<std::int32_t>::max())
    fill_rect(canvas, static_cast<std::int32_t>(last_column), y, 1, h, colour);
}

}  // namespace kalondra::ui
