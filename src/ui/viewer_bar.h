#pragma once
// The viewer's bar, across the top of the viewer screen. On its left the peer line, then, where
// there is room, what the link does (frame rate and round trip) and the session's verification
// code; on its right the controls, laid out right to left: "Desconectar", the full-screen
// button, and then the slot for further controls (draw_bar_extras). In full screen the bar lies
// over the top of the image and is drawn only while the window shows it.

#include <cstdint>

#include "ui/canvas.h"
#include "ui/font.h"
#include "ui/image_controls.h"
#include "ui/shared.h"

namespace kalondra::ui {

// How the window shows the viewer screen.
struct ViewerView {
  bool full_screen = false;  // the image takes the whole canvas
  bool bar_shown = true;     // in full screen: the pointer has reached the top edge
};

// Where the bar's controls were last drawn; an empty rectangle is a control not shown.
struct ViewerBar {
  Rect disconnect;
  Rect full_screen;
  // Further controls of the bar (drawn by draw_bar_extras) record their rectangles here.
  ImageControlHits image_controls;  // the image controls, when the host offers them
};

// The bar's height in pixels at a scale: 36 logical pixels.
std::int32_t bar_height(float scale);

// Draws the bar across the top of the canvas and records its controls in `bar`.
void draw_viewer_bar(Canvas& canvas, Font& font, const UiStateData& ui, const ViewerView& view,
                     float scale, ViewerBar& bar);

// The slot for further controls of the bar: draws them right to left, the first one ending at
// column `right` (the full-screen button's left edge less a gap), at the buttons' height, and
// records them in `bar`. Returns the left edge of what it drew, `right` when it drew nothing;
// the link's figures and the verification code take the room left of it. It holds the image
// controls of the state (ui/image_controls.h), which never cover the peer line.
std::int32_t draw_bar_extras(Canvas& canvas, Font& font, const UiStateData& ui,
                             const ViewerView& view, float scale, std::int32_t right,
                             ViewerBar& bar);

}  // namespace kalondra::ui
