// Which way the screen is copied: Windows.Graphics.Capture when the system supports it and it
// starts, else GDI; a way other than Windows.Graphics.Capture without a border is announced once
// per process on the standard error stream.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/fill.h"
#include "capture/monitors.h"
#include "capture/windows/capture_paths.h"

namespace kalondra::capture::platform {

namespace {

std::atomic<bool> said_path{false};

// The overlap of two areas is not empty.
bool overlap(const ScreenArea& a, const ScreenArea& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return left < right && top < bottom;
}

}  // namespace

GdiCopy gdi_copy_for(std::span<const ShownWindow> windows, const ScreenArea& monitor) {
  for (const ShownWindow& w : windows)
    if (w.layered && overlap(w.area, monitor)) return GdiCopy::WithLayered;
  return GdiCopy::Plain;
}

Result<StartedCapture> start_screen_capture(const Monitor& monitor, const DisplayInfo& info) {
  CaptureBorder border = CaptureBorder::Hidden;
  auto graphics = start_graphics_capture(monitor, info, &border);
  if (graphics) {
    StartedCapture started{std::move(*graphics), CapturePath::GraphicsCapture, {}};
    started.border = border;
    return started;
  }
  auto gdi = start_gdi_capture(monitor, info);
  if (gdi) {
    StartedCapture started{std::move(*gdi), CapturePath::Gdi, std::move(graphics.error())};
    started.gdi_copy = gdi_copy_now(monitor);
    return started;
  }
  return fail(kalondra::fill("Windows.Graphics.Capture: {}; GDI: {}", graphics.error().one_line(),
                             gdi.error().one_line()),
              gdi.error().kind());
}

std::optional<std::string> capture_path_line(const StartedCapture& started) {
  if (started.path == CapturePath::GraphicsCapture) {
    if (started.border == CaptureBorder::Hidden) return std::nullopt;
    return std::string(
        "captura: Windows.Graphics.Capture con el borde del sistema alrededor de la pantalla "
        "(este Windows no permite quitarlo)");
  }
  return fill(
      "captura: sin Windows.Graphics.Capture ({}), se copia la pantalla con GDI; con CAPTUREBLT "
      "solo mientras se vean ventanas en capas (ahora: {})",
      started.refusal ? started.refusal->one_line() : std::string("sin motivo conocido"),
      started.gdi_copy == GdiCopy::WithLayered ? "sí" : "no");
}

Result<std::unique_ptr<FrameSource>> start_capture(const Monitor& monitor,
                                                   const DisplayInfo& info) {
  auto started = start_screen_capture(monitor, info);
  if (!started) return std::unexpected(std::move(started.error()));
  if (auto line = capture_path_line(*started); line && !said_path.exchange(true))
    std::fprintf(stderr, "%s\n", line->c_str());
  return std::move(started->source);
}

}  // namespace kalondra::capture::platform
