// Builds without the Windows.Graphics.Capture backend (KALONDRA_WINDOWS_CAPTURE off: the
// toolchain has no C++/WinRT headers): every capture start fails the way it does on a system
// without the capture interface. Monitors are still enumerated and listed.

#include "capture/monitors.h"

namespace kalondra::capture::platform {

Result<std::unique_ptr<FrameSource>> start_capture(const Monitor&, const DisplayInfo&) {
  return fail("The Graphics Capture API is not supported on this platform.");
}

}  // namespace kalondra::capture::platform
