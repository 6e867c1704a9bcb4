// Monitors from XRandR: listed in the server's order, numbered by position from 1.

#include <X11/extensions/Xrandr.h>

#include <memory>

#include "capture/monitors.h"
#include "platform/linux/x11.h"

namespace kalondra::capture::platform {

namespace {

struct MonitorsFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};

bool has_monitor_request(Display* display) {
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  // Asked through the core protocol first: libXrandr leaks its per-display record when the
  // server lacks the extension.
  if (!XQueryExtension(display, "RANDR", &opcode, &event_base, &error_base)) return false;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

Result<MonitorList> enumerate_monitors() {
  auto display = x11::open_display();
  if (!display) return std::unexpected(std::move(display.error()));
  Display* d = display->get();
  const Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);

  MonitorList list;
  list.desktop = {0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                  static_cast<std::uint32_t>(DisplayHeight(d, screen))};

  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors;
  if (has_monitor_request(d)) monitors.reset(XRRGetMonitors(d, root, True, &count));
  if (!monitors || count <= 0) {
    // No RandR 1.5: the whole screen is the one monitor.
    list.monitors.push_back({1, list.desktop.width, list.desktop.height, list.desktop, 0});
    list.primary = 0;
    return list;
  }

  std::optional<std::size_t> at_origin;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    const ScreenArea area{m.x, m.y, static_cast<std::uint32_t>(m.width),
                          static_cast<std::uint32_t>(m.height)};
    list.monitors.push_back({static_cast<std::uint32_t>(i + 1), area.width, area.height, area,
                             static_cast<std::uintptr_t>(i)});
    if (m.primary && !list.primary) list.primary = static_cast<std::size_t>(i);
    if (!at_origin && m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0)
      at_origin = static_cast<std::size_t>(i);
  }
  // Servers without a primary output set (Xvfb, some nested servers): take the monitor at the
  // desktop's origin, as the system with primary monitors does.
  if (!list.primary) list.primary = at_origin;
  return list;
}

Error enumeration_failure(Error system) { return system; }

}  // namespace kalondra::capture::platform
