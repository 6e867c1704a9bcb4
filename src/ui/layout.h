#pragma once
// What the screens share to lay themselves out: logical lengths at the window's scale, and text
// centred on a point. Internal to src/ui.

#include <cstdint>
#include <string_view>

#include "ui/canvas.h"
#include "ui/font.h"

namespace kalondra::ui {

// Lengths in logical pixels at a given scale: px() is a pixel count, f() a float position.
struct Scale {
  float s;
  std::int32_t px(float v) const { return to_pixels(v * s); }
  float f(float v) const { return v * s; }
};

inline float as_float(std::int32_t v) { return static_cast<float>(v); }

inline void draw_centred(Canvas& canvas, Font& font, std::string_view text, float centre,
                         float baseline, float size, Colour colour) {
  draw_text(canvas, font, text, centre - text_width(font, text, size) / 2, baseline, size, colour);
}

}  // namespace kalondra::ui
