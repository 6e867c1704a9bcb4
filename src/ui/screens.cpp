#include "ui/screens.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout.h"
#include "ui/sharing_card.h"
#include "ui/viewer_bar.h"

namespace kalondra::ui {

namespace {

using namespace palette;

void draw_field(Canvas& canvas, Font& font, const TextField& field, bool focused,
                const char* placeholder, const Scale& sc) {
  const Rect& r = field.rect;
  fill_rect(canvas, r.x, r.y, r.w, r.h, kBackground);
  if (focused) {
    stroke_rect(canvas, r.x, r.y, r.w, r.h, kAccent);
    stroke_rect(canvas, r.x + 1, r.y + 1, r.w - 2, r.h - 2, kAccent);
  } else {
    stroke_rect(canvas, r.x, r.y, r.w, r.h, kLine);
  }
  const float tx = as_float(r.x) + sc.f(12), ty = as_float(r.y) + 0.66f * as_float(r.h);
  if (field.text.empty()) {
    draw_text(canvas, font, placeholder, tx, ty, sc.f(13.5f), kMuted);
    return;
  }
  // A text wider than the field shows its end, where the typing happens; it never runs over.
  const float room = as_float(r.w) - 2 * sc.f(12);
  std::string_view shown = field.text;
  while (!shown.empty() && text_width(font, shown, sc.f(17)) > room) {
    shown.remove_prefix(1);
    while (!shown.empty() && (static_cast<unsigned char>(shown.front()) & 0xC0) == 0x80) {
      shown.remove_prefix(1);
    }
  }
  draw_text(canvas, font, shown, tx, ty, sc.f(17), kText);
}

void draw_status(Canvas& canvas, Font& font, const UiStateData& ui, float centre, float baseline,
                 float size) {
  if (ui.status.empty()) return;
  draw_centred(canvas, font, ui.status, centre, baseline, size, ui.status_is_error ? kError : kOk);
}

// A source index for a target offset: offset / scale truncated, within 0..last.
std::uint32_t source_index(double offset, double scale, std::uint32_t last) {
  const double v = offset / scale;
  if (!(v >= 0)) return 0;  // negative or not a number
  if (v >= static_cast<double>(last)) return last;
  return static_cast<std::uint32_t>(v);
}

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The recent devices in a row of chips from (left, top), `width` wide: each ID in a framed
// box, left to right, as many as fit whole.
void draw_recent_chips(Canvas& canvas, Font& font, const std::vector<std::string>& ids,
                       std::int32_t left, std::int32_t top, std::int32_t width, const Scale& sc,
                       std::vector<RecentChip>& chips) {
  const std::int32_t h = sc.px(22), pad = sc.px(8), gap = sc.px(6);
  std::int32_t x = left;
  for (const auto& id : ids) {
    const std::int32_t w = to_pixels(text_width(font, id, sc.f(11.5f))) + 2 * pad;
    if (x + w > left + width) break;
    const Rect r{x, top, w, h};
    fill_rect(canvas, r.x, r.y, r.w, r.h, kBackground);
    stroke_rect(canvas, r.x, r.y, r.w, r.h, kLine);
    draw_text(canvas, font, id, as_float(r.x + pad), as_float(r.y) + 0.7f * as_float(r.h),
              sc.f(11.5f), kText);
    chips.push_back({r, id});
    x += w + gap;
  }
}

}  // namespace

void draw_home_screen(Canvas& canvas, Font& font, UiState& state, TextField& id_field,
                      TextField& password_field, Focus focus, float scale, Rect& connect_button,
                      Rect* stop_sharing) {
  std::vector<RecentChip> recent;
  draw_home_screen(canvas, font, state, id_field, password_field, focus, scale, connect_button,
                   recent, stop_sharing);
}

void draw_home_screen(Canvas& canvas, Font& font, UiState& state, TextField& id_field,
                      TextField& password_field, Focus focus, float scale, Rect& connect_button,
                      std::vector<RecentChip>& recent, Rect* stop_sharing) {
  const Scale sc{scale};
  const std::int32_t W = canvas.width, H = canvas.height;
  fill_rect(canvas, 0, 0, W, H, kBackground);

  std::lock_guard lock(state.mutex);
  const UiStateData& ui = state.data;

  std::int32_t cw = W - sc.px(64);
  cw = std::max(cw, sc.px(300));
  cw = std::min(cw, sc.px(460));
  const std::int32_t t = std::max((H - sc.px(464)) / 2, sc.px(24));
  const std::int32_t x = (W - cw) / 2;
  const float lx = as_float(x) + sc.f(22);
  const float centre = as_float(W) / 2;

  draw_centred(canvas, font, "Kalondra", centre, as_float(t) + sc.f(34), sc.f(29), kText);
  const std::int32_t underline = sc.px(2.5f) >= 2 ? sc.px(2.5f) : 1;
  fill_rect(canvas, to_pixels(centre - sc.f(22)), t + sc.px(48), sc.px(44), underline, kAccent);

  // This machine.
  const std::int32_t y1 = t + sc.px(80), h1 = sc.px(168);
  fill_rect(canvas, x, y1, cw, h1, kPanel);
  stroke_rect(canvas, x, y1, cw, h1, kLine);
  fill_rect(canvas, x, y1, sc.px(3) >= 2 ? sc.px(3) : 1, h1, kAccent);
  const float top1 = as_float(y1);
  draw_text(canvas, font, "TU EQUIPO", lx, top1 + sc.f(30), sc.f(11.5f), kMuted);
  if (!ui.device_id.empty()) {
    const float second = as_float(x) + 0.56f * as_float(cw);
    draw_text(canvas, font, "ID", lx, top1 + sc.f(66), sc.f(11.5f), kMuted);
    draw_text(canvas, font, ui.device_id, lx, top1 + sc.f(102), sc.f(27), kText);
    draw_text(canvas, font, "CONTRASEÑA", second, top1 + sc.f(66), sc.f(11.5f), kMuted);
    draw_text(canvas, font, ui.password, second, top1 + sc.f(102), sc.f(27), kPassword);
    fill_rect(canvas, x + sc.px(22), y1 + sc.px(120), cw - sc.px(44), 1, kLine);
    if (ui.password_warning.empty()) {
      draw_text(canvas, font, "Dale estos dos datos a quien te vaya a ayudar", lx, top1 + sc.f(146),
                sc.f(12.5f), kMuted);
    } else {
      draw_text(canvas, font, ui.password_warning, lx, top1 + sc.f(146), sc.f(12.5f), kError);
    }
  } else {
    draw_text(canvas, font, "conectando con el servidor…", lx, top1 + sc.f(86), sc.f(15), kMuted);
  }

  // Another machine, or while this one is watched, who watches.
  const std::int32_t y2 = y1 + sc.px(168) + sc.px(20), h2 = sc.px(196);
  if (stop_sharing) *stop_sharing = {};
  recent.clear();
  if (!ui.host_sessions.empty()) {
    id_field.rect = {};
    password_field.rect = {};
    connect_button = {};
    Rect stop;
    draw_sharing_card(canvas, font, ui.host_sessions, x, y2, cw, scale, stop);
    if (stop_sharing) *stop_sharing = stop;
    draw_status(canvas, font, ui, centre, as_float(y2 + sc.px(196)) + sc.f(30), sc.f(12.5f));
    return;
  }
  fill_rect(canvas, x, y2, cw, h2, kPanel);
  stroke_rect(canvas, x, y2, cw, h2, kLine);
  const float top2 = as_float(y2);
  draw_text(canvas, font, "CONECTAR A OTRO EQUIPO", lx, top2 + sc.f(30), sc.f(11.5f), kMuted);

  const std::int32_t iw = cw - sc.px(44);
  const std::int32_t fw = (iw - sc.px(12)) / 2, fh = sc.px(44), fy = y2 + sc.px(52);
  id_field.rect = {x + sc.px(22), fy, fw, fh};
  password_field.rect = {x + sc.px(22) + fw + sc.px(12), fy, fw, fh};
  draw_field(canvas, font, id_field, focus == Focus::Id, "ID del equipo", sc);
  draw_field(canvas, font, password_field, focus == Focus::Password, "Contraseña", sc);

  connect_button = {x + sc.px(22), y2 + sc.px(114), iw, sc.px(46)};
  const Rect& b = connect_button;
  fill_rect(canvas, b.x, b.y, b.w, b.h, kAccent);
  draw_centred(canvas, font, "Conectar", as_float(b.x + b.w / 2),
               as_float(b.y) + 0.65f * as_float(b.h), sc.f(16.5f), kWhite);

  if (ui.recent_devices.empty()) {
    draw_text(canvas, font, "Pide esos datos a la persona a la que vas a ayudar", lx,
              top2 + sc.f(180), sc.f(11.5f), kMuted);
  } else {
    draw_recent_chips(canvas, font, ui.recent_devices, x + sc.px(22), y2 + sc.px(166), iw, sc,
                      recent);
  }
  draw_status(canvas, font, ui, centre, as_float(y2 + sc.px(196)) + sc.f(30), sc.f(12.5f));
}

namespace {

// The viewer screen from a copy of the state.
void draw_viewer(Canvas& canvas, Font& font, const UiStateData& ui, FrameSlot& frames, float scale,
                 const ViewerView& view, ViewerBar& bar, Rect& image_rect) {
  const Scale sc{scale};
  const std::int32_t W = canvas.width, H = canvas.height;
  fill_rect(canvas, 0, 0, W, H, kBackground);
  const auto image = [&](std::int32_t above) {
    if (!present_frame(canvas, frames, above, image_rect)) {
      draw_centred(canvas, font, "esperando la pantalla del otro equipo…", as_float(W) / 2,
                   as_float(H) / 2, sc.f(14.5f), kMuted);
    }
  };
  if (!view.full_screen) {
    draw_viewer_bar(canvas, font, ui, view, scale, bar);
    image(bar_height(scale));
    return;
  }
  image(0);
  if (view.bar_shown) {
    draw_viewer_bar(canvas, font, ui, view, scale, bar);
  } else {
    bar = ViewerBar{};
  }
}

}  // namespace

void draw_viewer_screen(Canvas& canvas, Font& font, UiState& state, FrameSlot& frames, float scale,
                        Rect& disconnect_button, Rect& image_rect,
                        ImageControlHits* image_controls) {
  ViewerBar bar;
  UiStateData ui = state.copy();
  // Only a caller that takes their rectangles gets the image controls.
  if (!image_controls) ui.image_controls.reset();
  draw_viewer(canvas, font, ui, frames, scale, ViewerView{}, bar, image_rect);
  disconnect_button = bar.disconnect;
  if (image_controls) *image_controls = std::move(bar.image_controls);
}

void draw_viewer_screen(Canvas& canvas, Font& font, UiState& state, FrameSlot& frames, float scale,
                        const ViewerView& view, ViewerBar& bar, Rect& image_rect) {
  draw_viewer(canvas, font, state.copy(), frames, scale, view, bar, image_rect);
}

bool present_frame(Canvas& canvas, FrameSlot& frames, std::int32_t bar, Rect& image_rect) {
  std::lock_guard lock(frames.mutex);
  if (!frames.image || frames.image->width == 0 || frames.image->height == 0) return false;
  const media::Picture& image = *frames.image;
  if (image.rgb.size() / 3 / image.width < image.height) return false;  // not a whole image
  const std::int32_t W = canvas.width, H = canvas.height;
  const double iw = image.width, ih = image.height;
  const double width = W, height = H;
  const double s = std::min(width / iw, (height - bar) / ih);
  const std::int32_t dw = saturate(std::max(iw * s, 1.0));
  const std::int32_t dh = saturate(std::max(ih * s, 1.0));
  const std::int32_t x0 = static_cast<std::int32_t>((std::int64_t{W} - dw) / 2);
  const std::int32_t y0 = static_cast<std::int32_t>(bar + (std::int64_t{H} - bar - dh) / 2);
  image_rect = {x0, y0, dw, dh};

  // Only the columns that land on the canvas are worked out, once per frame.
  const std::int64_t first_k = std::max<std::int64_t>(0, -std::int64_t{x0});
  const std::int64_t end_k = std::min<std::int64_t>(dw, std::int64_t{W} - x0);
  if (first_k >= end_k) return true;
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(end_k - first_k));
  for (std::int64_t k = first_k; k < end_k; ++k)
    columns[static_cast<std::size_t>(k - first_k)] =
        source_index(static_cast<double>(k), s, image.width - 1) * 3;

  const std::int64_t first_j = std::max<std::int64_t>(0, -std::int64_t{y0});
  const std::int64_t end_j = std::min<std::int64_t>(dh, std::int64_t{H} - y0);
  for (std::int64_t j = first_j; j < end_j; ++j) {
    const std::uint32_t row = source_index(static_cast<double>(j), s, image.height - 1);
    const std::uint8_t* source = image.rgb.data() + std::size_t{row} * image.width * 3;
    std::uint32_t* target = canvas.pixels.data() + (y0 + j) * std::int64_t{W} + x0 + first_k;
    for (std::uint32_t offset : columns) {
      const std::uint8_t* p = source + offset;
      *target++ = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
  }
  return true;
}

}  // namespace kalondra::ui
