#pragma once
// The two ways a monitor is copied on Windows and the choices between and within them:
// Windows.Graphics.Capture where the system offers it and it starts, else GDI, with or without
// CAPTUREBLT. Shared by screen_capture.cpp and the tests.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "capture/displays.h"

namespace kalondra::capture::platform {

// Whether the system draws its border around the monitor that Windows.Graphics.Capture copies.
enum class CaptureBorder { Hidden, Shown };

// Windows.Graphics.Capture on a Direct3D 11 device: the system hands over a frame whenever the
// monitor's content changes. `border`, when given, learns whether the border could be hidden.
// The capture ends, with an error line, when the monitor goes away.
Result<std::unique_ptr<FrameSource>> start_graphics_capture(const Monitor& monitor,
                                                            const DisplayInfo& info,
                                                            CaptureBorder* border = nullptr);

// How GDI copies the screen. BitBlt leaves layered (WS_EX_LAYERED: translucent, shaped) windows
// out unless it is given CAPTUREBLT, and with CAPTUREBLT the system hides the pointer for every
// copy, so that it blinks on the host ten times a second.
enum class GdiCopy { Plain, WithLayered };

// A top-level window that shows on the desktop, as the GDI copy sees it.
struct ShownWindow {
  ScreenArea area;
  bool layered = false;
};

// CAPTUREBLT only while some layered window shows on the monitor.
GdiCopy gdi_copy_for(std::span<const ShownWindow> windows, const ScreenArea& monitor);

// The same decision for the windows on `monitor` now (visible, not minimised, not cloaked).
GdiCopy gdi_copy_now(const Monitor& monitor);

// GDI: the monitor's rectangle copied with BitBlt every 100 ms; an image is put into the slot
// only when it differs from the last one put.
Result<std::unique_ptr<FrameSource>> start_gdi_capture(const Monitor& monitor,
                                                       const DisplayInfo& info);

enum class CapturePath { GraphicsCapture, Gdi };

struct StartedCapture {
  std::unique_ptr<FrameSource> source;
  CapturePath path = CapturePath::GraphicsCapture;
  std::optional<Error> refusal;  // why Windows.Graphics.Capture did not start, with GDI
  CaptureBorder border = CaptureBorder::Hidden;  // with Windows.Graphics.Capture
  GdiCopy gdi_copy = GdiCopy::Plain;             // with GDI: how it copied at the start
};

// Windows.Graphics.Capture, else GDI; when neither starts, one error naming both failures.
Result<StartedCapture> start_screen_capture(const Monitor& monitor, const DisplayInfo& info);

// The standard-error line that says how the screen is copied when that is not plainly through
// Windows.Graphics.Capture without a border (no line end); nothing for that case.
std::optional<std::string> capture_path_line(const StartedCapture& started);

}  // namespace kalondra::capture::platform
