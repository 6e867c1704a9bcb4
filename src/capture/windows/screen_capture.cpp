// Which way the screen is copied: Windows.Graphics.Capture when the system supports it and it
// starts, else GDI, announced once per process on the standard error stream.

#include <atomic>
#include <cstdio>

#include "base/fill.h"
#include "capture/monitors.h"
#include "capture/windows/capture_paths.h"

namespace kalondra::capture::platform {

namespace {

std::atomic<bool> said_gdi{false};

}  // namespace

Result<StartedCapture> start_screen_capture(const Monitor& monitor, const DisplayInfo& info) {
  auto graphics = start_graphics_capture(monitor, info);
  if (graphics) return StartedCapture{std::move(*graphics), CapturePath::GraphicsCapture, {}};
  auto gdi = start_gdi_capture(monitor, info);
  if (gdi) return StartedCapture{std::move(*gdi), CapturePath::Gdi, std::move(graphics.error())};
  return fail(kalondra::fill("Windows.Graphics.Capture: {}; GDI: {}", graphics.error().one_line(),
                             gdi.error().one_line()),
              gdi.error().kind());
}

std::string gdi_fallback_line(const Error& refusal) {
  return fill("captura: sin Windows.Graphics.Capture ({}), se copia la pantalla con GDI",
              refusal.one_line());
}

Result<std::unique_ptr<FrameSource>> start_capture(const Monitor& monitor,
                                                   const DisplayInfo& info) {
  auto started = start_screen_capture(monitor, info);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->refusal && !said_gdi.exchange(true))
    std::fprintf(stderr, "%s\n", gdi_fallback_line(*started->refusal).c_str());
  return std::move(started->source);
}

}  // namespace kalondra::capture::platform
