#pragma once
// The platform's side of display handling: each backend (linux/, windows/) defines these.

#include <memory>
#include <string>

#include "base/error.h"
#include "capture/displays.h"

namespace kalondra::capture::platform {

// Every monitor of the desktop; the error holds the system's own text.
Result<MonitorList> enumerate_monitors();

// How an enumeration failure reads when a source is being opened.
Error enumeration_failure(Error system);

// Starts capturing `monitor`; the error is the capture layer's description of the failure.
Result<std::unique_ptr<FrameSource>> start_capture(const Monitor& monitor, const DisplayInfo& info);

}  // namespace kalondra::capture::platform
