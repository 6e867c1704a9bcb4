#include "ui/image_controls.h"

#include <algorithm>
#include <string>

#include "ui/screens.h"

namespace kalondra::ui {

namespace {

using namespace palette;

constexpr float kTextSize = 12;
constexpr float kPadding = 8;     // each side of a label
constexpr float kPresetGap = 2;   // between two presets
constexpr float kMonitorGap = 4;  // between two monitors
constexpr float kGroupGap = 10;   // between the presets and the monitors
constexpr float kMonitorMinWidth = 24;

struct Button {
  std::string label;
  media::ImageRequest choice;
  bool in_force = false;
  std::int32_t width = 0;
};

std::int32_t row_width(const std::vector<Button>& row, std::int32_t gap) {
  std::int32_t width = 0;
  for (const auto& b : row) width += b.width;
  if (!row.empty()) width += gap * static_cast<std::int32_t>(row.size() - 1);
  return width;
}

}  // namespace

std::int32_t draw_image_controls(Canvas& canvas, Font& font,
                                 const std::optional<media::ImageState>& state, float scale,
                                 std::int32_t bar, std::int32_t right, std::int32_t left_limit,
                                 ImageControlHits& hits) {
  hits.clear();
  if (!state) return right;
  const float size = kTextSize * scale;
  const std::int32_t padding = to_pixels(kPadding * scale);
  const auto px = [scale](float v) { return to_pixels(v * scale); };

  std::vector<Button> presets;
  for (std::size_t i = 0; i < media::kPresetCount; ++i) {
    const auto preset = static_cast<media::ImagePreset>(i);
    Button b{std::string(media::kPresetLabels[i]), media::PresetChoice{preset},
             state->preset == preset};
    b.width = to_pixels(text_width(font, b.label, size)) + 2 * padding;
    presets.push_back(std::move(b));
  }
  std::vector<Button> monitors;
  if (state->monitors.size() > 1) {
    for (std::size_t i = 0; i < state->monitors.size(); ++i) {
      Button b{std::to_string(i + 1), media::MonitorChoice{static_cast<std::uint8_t>(i)},
               state->monitor == i};
      b.width =
          std::max(px(kMonitorMinWidth), to_pixels(text_width(font, b.label, size)) + padding);
      monitors.push_back(std::move(b));
    }
  }
  const std::int32_t preset_width = row_width(presets, px(kPresetGap));
  std::int32_t total = preset_width;
  if (!monitors.empty()) total += px(kGroupGap) + row_width(monitors, px(kMonitorGap));
  if (right - total < left_limit) {
    monitors.clear();
    total = preset_width;
  }
  if (right - total < left_limit) return right;

  const std::int32_t y = px(6), h = bar - px(12);
  if (h <= 0) return right;
  std::int32_t x = right - total;
  const std::int32_t left = x;
  auto draw_row = [&](const std::vector<Button>& row, std::int32_t gap) {
    for (const auto& b : row) {
      if (b.in_force) {
        fill_rect(canvas, x, y, b.width, h, kAccent);
      } else {
        fill_rect(canvas, x, y, b.width, h, kBackground);
        stroke_rect(canvas, x, y, b.width, h, kLine);
      }
      const float label_x = static_cast<float>(x) +
                            (static_cast<float>(b.width) - text_width(font, b.label, size)) / 2;
      draw_text(canvas, font, b.label, label_x,
                static_cast<float>(y) + 0.7f * static_cast<float>(h), size,
                b.in_force ? kWhite : kText);
      hits.push_back({{x, y, b.width, h}, b.choice});
      x += b.width + gap;
    }
  };
  draw_row(presets, px(kPresetGap));
  if (!monitors.empty()) {
    x = left + preset_width + px(kGroupGap);
    draw_row(monitors, px(kMonitorGap));
  }
  return left;
}

}  // namespace kalondra::ui
