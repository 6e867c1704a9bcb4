#pragma once
// The viewer bar's image controls (the image control two of our ends agree on): the three
// quality presets and, when the host offers several monitors, one button per monitor, numbered
// in the host's order. The one in force is filled with the accent colour. They sit in the bar's
// slot for further controls, left of the full-screen button (ui/viewer_bar.h), and record their
// rectangles, each with the choice a press on it sends.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/image_control.h"
#include "ui/canvas.h"
#include "ui/font.h"
#include "ui/shared.h"

namespace kalondra::ui {

struct ImageControlHit {
  Rect rect;
  media::ImageRequest choice;
};
using ImageControlHits = std::vector<ImageControlHit>;

// Draws the controls of `state` in a bar `bar` pixels tall, their right end at `right`, none left
// of `left_limit`; the monitors are left out when both do not fit, and everything when the
// presets alone do not. Replaces `hits` with what was drawn (nothing without a state). Returns
// the controls' left end, or `right` when nothing was drawn.
std::int32_t draw_image_controls(Canvas& canvas, Font& font,
                                 const std::optional<media::ImageState>& state, float scale,
                                 std::int32_t bar, std::int32_t right, std::int32_t left_limit,
                                 ImageControlHits& hits);

}  // namespace kalondra::ui
