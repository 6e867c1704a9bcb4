#pragma once
// The two ways a monitor is copied on Windows and the choice between them: Windows.Graphics.Capture
// where the system offers it and it starts, else GDI. Shared by screen_capture.cpp and the tests.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "capture/displays.h"

namespace kalondra::capture::platform {

// Windows.Graphics.Capture on a Direct3D 11 device: the system hands over a frame whenever the
// monitor's content changes.
Result<std::unique_ptr<FrameSource>> start_graphics_capture(const Monitor& monitor,
                                                            const DisplayInfo& info);

// GDI: the monitor's rectangle copied with BitBlt every 100 ms; an image is put into the slot
// only when it differs from the last one put.
Result<std::unique_ptr<FrameSource>> start_gdi_capture(const Monitor& monitor,
                                                       const DisplayInfo& info);

enum class CapturePath { GraphicsCapture, Gdi };

struct StartedCapture {
  std::unique_ptr<FrameSource> source;
  CapturePath path = CapturePath::GraphicsCapture;
  std::optional<Error> refusal;  // why Windows.Graphics.Capture did not start, with GDI
};

// Windows.Graphics.Capture, else GDI; when neither starts, one error naming both failures.
Result<StartedCapture> start_screen_capture(const Monitor& monitor, const DisplayInfo& info);

// The standard-error line that says GDI is copying the screen, and why (no line end).
std::string gdi_fallback_line(const Error& refusal);

}  // namespace kalondra::capture::platform
