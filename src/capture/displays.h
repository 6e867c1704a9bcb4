#pragma once
// Finding, listing and opening displays. The platform's monitor calls live behind
// capture/monitors.h; this header and its .cpp hold the rules every platform shares.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/frame_source.h"

namespace kalondra::capture {

// A rectangle of the desktop in pixels; x and y may be negative on a multi-monitor desktop.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenArea&) const = default;
};

// One monitor as the platform reports it.
struct Monitor {
  std::optional<std::uint32_t> device_number;  // unset when the device name holds no number
  std::uint32_t mode_width = 0;                // current display mode; 0 when unreadable
  std::uint32_t mode_height = 0;
  ScreenArea area;            // where it sits on the desktop
  std::uintptr_t handle = 0;  // platform handle, opaque here
};

struct MonitorList {
  std::vector<Monitor> monitors;       // in the platform's enumeration order
  std::optional<std::size_t> primary;  // index into monitors
  ScreenArea desktop;                  // the bounding box of every monitor
};

// `\\.\DISPLAY2` → 2: every `\\.\DISPLAY` removed, the rest an unsigned decimal number with an
// optional leading "+". Anything else, or a number beyond 32 bits, is unreadable.
std::optional<std::uint32_t> device_number_from_name(std::string_view name);

// The display list: one entry per monitor, numbered by device number or else by position.
std::vector<DisplayInfo> displays_from(const MonitorList& list);

// The monitor that --display `display` names (0 the primary, n the n-th in enumeration order)
// and the DisplayInfo it is shared under. Errors carry no "abriendo la pantalla" context.
struct ChosenMonitor {
  Monitor monitor;
  DisplayInfo info;
};
Result<ChosenMonitor> choose_monitor(const MonitorList& list, std::uint32_t display);

// Where the monitor that --display `display` opens stands in `displays` (a list_displays()
// result): the primary one for 0, position n - 1 for n; nothing when it is not there.
std::optional<std::size_t> display_position(const std::vector<DisplayInfo>& displays,
                                            std::uint32_t display);

// This machine's displays, or "enumerando pantallas: {}" with the system's text.
Result<std::vector<DisplayInfo>> list_displays();

struct SourceOptions {
  bool test_pattern = false;
  std::uint32_t display = 0;  // 0 the primary monitor, n > 0 the n-th monitor
};

// The test pattern or a running screen capture of the chosen monitor.
Result<std::unique_ptr<FrameSource>> open_source(const SourceOptions& options);

// "pantalla 2 — 1920x1080 (principal)" (no line end): one display as the listing and the
// host's start-up line show it.
std::string display_line(const DisplayInfo& display);

// The lines of the --displays mode, each ending in "\n", for the given listing outcome.
std::vector<std::string> display_listing(const Result<std::vector<DisplayInfo>>& displays);
// Enumerates and writes those lines to `out`; never fails.
void print_display_listing(std::ostream& out);

// Where pointer positions over the image of `shared` land: the monitor's rectangle, and the
// whole desktop it belongs to. The test pattern (number 0) maps onto the primary monitor.
struct PointerSpace {
  ScreenArea monitor;
  ScreenArea desktop;
};
Result<PointerSpace> pointer_space(const DisplayInfo& shared);

}  // namespace kalondra::capture
