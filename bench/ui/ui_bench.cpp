// What one repaint of the window costs in software: the remote image fitted into the canvas, and
// the home screen drawn from scratch (glyphs already cached, as after the first repaint).

#include <benchmark/benchmark.h>

#include <vector>

#include "ui/screens.h"

namespace {

using namespace kalondra::ui;

void BM_PresentFrame(benchmark::State& state) {
  const auto canvas_width = static_cast<std::int32_t>(state.range(0));
  const auto canvas_height = static_cast<std::int32_t>(state.range(1));
  kalondra::media::Picture image{1920, 1080, std::vector<std::uint8_t>(1920u * 1080 * 3)};
  for (std::size_t i = 0; i < image.rgb.size(); ++i)
    image.rgb[i] = static_cast<std::uint8_t>(i * 7);
  FrameSlot frames;
  frames.put(std::move(image));
  std::vector<std::uint32_t> pixels(std::size_t(canvas_width) * canvas_height);
  Canvas canvas{pixels, canvas_width, canvas_height};
  Rect image_rect;
  for (auto _ : state) {
    present_frame(canvas, frames, 36, image_rect);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["drawn_px"] = static_cast<double>(image_rect.w) * image_rect.h;
}
BENCHMARK(BM_PresentFrame)
    ->Args({960, 566})
    ->Args({1600, 936})
    ->Args({1920, 1116})
    ->Unit(benchmark::kMillisecond);

void BM_HomeScreen(benchmark::State& state) {
  auto font = load_font();
  UiState ui;
  ui.data.device_id = "215194422";
  ui.data.password = "K7QX2M";
  ui.data.status = "Listo para recibir conexiones";
  TextField id, password;
  id.text = "767004948";
  std::vector<std::uint32_t> pixels(640u * 560);
  Canvas canvas{pixels, 640, 560};
  Rect button;
  for (auto _ : state) {
    draw_home_screen(canvas, *font, ui, id, password, Focus::Password, 1.0f, button);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_HomeScreen)->Unit(benchmark::kMillisecond);

}  // namespace
