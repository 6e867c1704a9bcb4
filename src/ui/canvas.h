#pragma once
// The pixel buffer everything in the window is drawn into, and its rectangle primitives. Pixels
// are 0x00RRGGBB, row by row from the top; every primitive clips to the buffer.

#include <cstdint>
#include <span>

namespace kalondra::ui {

using Colour = std::uint32_t;  // 0x00RRGGBB

// Borrowed for one drawing; `pixels` holds exactly width * height values.
struct Canvas {
  std::span<std::uint32_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A float length as a pixel count: truncated toward zero; not-a-number gives 0, values beyond
// the 32-bit signed range give its nearest end.
std::int32_t to_pixels(float value);

// Sets every pixel of columns x..x+w and rows y..y+h (ends excluded) that lies on the canvas.
void fill_rect(Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
               Colour colour);

// A one-pixel outline inside the rectangle: rows y and y+h-1, columns x and x+w-1.
void stroke_rect(Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                 Colour colour);

}  // namespace kalondra::ui
