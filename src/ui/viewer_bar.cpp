#include "ui/viewer_bar.h"

#include <algorithm>
#include <string>

#include "ui/layout.h"
#include "ui/screens.h"

namespace kalondra::ui {

namespace {

using namespace palette;

// Four corner marks in the square of side `side` centred on the button: pointing out of it
// (enter full screen), or, with `inward`, folded towards its centre (leave full screen).
void draw_full_screen_icon(Canvas& canvas, const Rect& button, bool inward, const Scale& sc) {
  const std::int32_t side = std::min(button.w, button.h) - 2 * sc.px(5);
  if (side < 4) return;
  const std::int32_t thick = std::max(1, sc.px(2));
  const std::int32_t arm = std::max(thick + 1, side * 3 / 8);
  const std::int32_t left = button.x + (button.w - side) / 2;
  const std::int32_t top = button.y + (button.h - side) / 2;
  for (int corner = 0; corner < 4; ++corner) {
    const bool right = corner & 1, bottom = corner & 2;
    // The mark's own square, arm x arm, in the corner of the icon's square.
    const std::int32_t mx = right ? left + side - arm : left;
    const std::int32_t my = bottom ? top + side - arm : top;
    // Its elbow: at the icon's corner, or for `inward` at the mark's inner corner.
    const bool elbow_right = right != inward, elbow_bottom = bottom != inward;
    const std::int32_t hx = mx, hy = elbow_bottom ? my + arm - thick : my;
    const std::int32_t vx = elbow_right ? mx + arm - thick : mx, vy = my;
    fill_rect(canvas, hx, hy, arm, thick, kText);
    fill_rect(canvas, vx, vy, thick, arm, kText);
  }
}

}  // namespace

std::int32_t bar_height(float scale) { return Scale{scale}.px(36); }

std::int32_t draw_bar_extras(Canvas& canvas, Font& font, const UiStateData& ui, const ViewerView&,
                             float scale, std::int32_t right, ViewerBar& bar) {
  const Scale sc{scale};
  const std::int32_t peer_end =
      to_pixels(sc.f(16) + text_width(font, ui.peer, sc.f(13.5f)) + sc.f(16));
  return draw_image_controls(canvas, font, ui.image_controls, scale, bar_height(scale), right,
                             peer_end, bar.image_controls);
}

void draw_viewer_bar(Canvas& canvas, Font& font, const UiStateData& ui, const ViewerView& view,
                     float scale, ViewerBar& bar) {
  const Scale sc{scale};
  const std::int32_t W = canvas.width;
  const std::int32_t b = bar_height(scale);
  if (b > 0) {
    fill_rect(canvas, 0, 0, W, b, kPanel);
    fill_rect(canvas, 0, b - 1, W, 1, kLine);
  }
  const float baseline = 0.64f * as_float(b);
  draw_text(canvas, font, ui.peer, sc.f(16), baseline, sc.f(13.5f), kText);

  const std::int32_t bw = sc.px(118);
  bar.disconnect = {W - bw - sc.px(8), sc.px(6), bw, b - sc.px(12)};
  const Rect& d = bar.disconnect;
  fill_rect(canvas, d.x, d.y, d.w, d.h, kError);
  draw_centred(canvas, font, "Desconectar", as_float(d.x + d.w / 2),
               as_float(d.y) + 0.68f * as_float(d.h), sc.f(12.5f), kWhite);

  const std::int32_t fw = sc.px(32);
  bar.full_screen = {d.x - sc.px(8) - fw, d.y, fw, d.h};
  const Rect& f = bar.full_screen;
  fill_rect(canvas, f.x, f.y, f.w, f.h, kLine);
  draw_full_screen_icon(canvas, f, view.full_screen, sc);

  const std::int32_t extras_left =
      draw_bar_extras(canvas, font, ui, view, scale, f.x - sc.px(8), bar);

  // The room between the peer line and the controls: the code nearest the controls, what the
  // link does left of it; each only where it fits whole.
  const float room_left = sc.f(16) + text_width(font, ui.peer, sc.f(13.5f)) + sc.f(16);
  float room_right = as_float(extras_left) - sc.f(16);
  if (!ui.viewer_code.empty()) {
    const std::string label = "código " + ui.viewer_code;
    const float width = text_width(font, label, sc.f(13.5f));
    if (room_right - width > room_left) {
      draw_text(canvas, font, label, room_right - width, baseline, sc.f(13.5f), kMuted);
      room_right -= width + sc.f(16);
    }
  }
  if (!ui.link_line.empty()) {
    const float width = text_width(font, ui.link_line, sc.f(11.5f));
    if (room_right - width > room_left) {
      draw_text(canvas, font, ui.link_line, room_right - width, baseline, sc.f(11.5f),
                ui.link_is_behind ? kError : kMuted);
    }
  }
}

}  // namespace kalondra::ui
