#include "ui/sharing_card.h"

#include <string>

#include "ui/screens.h"

namespace kalondra::ui {

namespace {

using namespace palette;

const char* control_words(const Watcher& watcher) {
  return watcher.may_control ? "puede controlar" : "solo mira";
}

}  // namespace

std::string watcher_details(const Watcher& watcher) {
  return "desde las " + watcher.since + " · " + control_words(watcher);
}

void draw_sharing_card(Canvas& canvas, Font& font, const std::map<std::uint64_t, Watcher>& watchers,
                       std::int32_t x, std::int32_t y, std::int32_t width, float scale,
                       Rect& stop_button) {
  const auto px = [scale](float v) { return to_pixels(v * scale); };
  const auto f = [scale](float v) { return v * scale; };
  const std::int32_t height = px(196);
  const float lx = static_cast<float>(x) + f(22);
  const float top = static_cast<float>(y);
  const float right = static_cast<float>(x + width) - f(22);

  fill_rect(canvas, x, y, width, height, kPanel);
  stroke_rect(canvas, x, y, width, height, kLine);
  fill_rect(canvas, x, y, px(3) >= 2 ? px(3) : 1, height, kError);
  draw_text(canvas, font, "COMPARTIENDO TU PANTALLA", lx, top + f(30), f(11.5f), kMuted);

  if (watchers.size() == 1) {
    // One viewer: its ID large, the code on the right, and the details under them.
    const Watcher& only = watchers.begin()->second;
    draw_text(canvas, font, only.viewer, lx, top + f(64), f(22), kText);
    if (!only.code.empty()) {
      const std::string code = "código " + only.code;
      draw_text(canvas, font, code, right - text_width(font, code, f(13.5f)), top + f(64), f(13.5f),
                kMuted);
    }
    const std::string since = "desde las " + only.since + " · ";
    draw_text(canvas, font, since, lx, top + f(92), f(13.5f), kMuted);
    draw_text(canvas, font, control_words(only), lx + text_width(font, since, f(13.5f)),
              top + f(92), f(13.5f), only.may_control ? kPassword : kOk);
  } else if (!watchers.empty()) {
    // Several: one line for each of the first two, and how many more there are.
    auto it = watchers.begin();
    for (int row = 0; row < 2 && it != watchers.end(); ++row, ++it) {
      std::string line = it->second.viewer + " · " + watcher_details(it->second);
      if (row == 1 && watchers.size() > 2)
        line += " (+" + std::to_string(watchers.size() - 2) + ")";
      draw_text(canvas, font, line, lx, top + f(row == 0 ? 62 : 90), f(13.5f), kText);
    }
  }

  const std::int32_t iw = width - px(44);
  stop_button = {x + px(22), y + px(114), iw, px(46)};
  const Rect& b = stop_button;
  fill_rect(canvas, b.x, b.y, b.w, b.h, kError);
  const std::string label = "Dejar de compartir";
  draw_text(canvas, font, label,
            static_cast<float>(b.x + b.w / 2) - text_width(font, label, f(16.5f)) / 2,
            static_cast<float>(b.y) + 0.65f * static_cast<float>(b.h), f(16.5f), kWhite);
  draw_text(canvas, font, "Al pulsarlo, nadie más ve tu pantalla", lx, top + f(180), f(11.5f),
            kMuted);
}

}  // namespace kalondra::ui
