// Monitors through the Win32 monitor calls: EnumDisplayMonitors order, the primary monitor at
// the point (0, 0), device names "\\.\DISPLAYn" and the current display mode.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "base/fill.h"
#include "capture/monitors.h"
#include "capture/windows/win_text.h"

namespace kalondra::capture::platform {

namespace {

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
  return TRUE;
}

Monitor describe(HMONITOR handle) {
  Monitor m;
  m.handle = reinterpret_cast<std::uintptr_t>(handle);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) return m;
  const std::size_t length = wcsnlen(info.szDevice, CCHDEVICENAME);
  m.device_number = device_number_from_name(win::to_utf8(std::wstring_view(info.szDevice, length)));
  const RECT& r = info.rcMonitor;
  m.area = {r.left, r.top, static_cast<std::uint32_t>(r.right - r.left),
            static_cast<std::uint32_t>(r.bottom - r.top)};
  const std::wstring device(info.szDevice, length);
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (EnumDisplaySettingsW(device.c_str(), ENUM_CURRENT_SETTINGS, &mode)) {
    m.mode_width = mode.dmPelsWidth;
    m.mode_height = mode.dmPelsHeight;
  }
  return m;
}

}  // namespace

Result<MonitorList> enumerate_monitors() {
  std::vector<HMONITOR> handles;
  SetLastError(0);
  if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&handles)))
    return fail(win::system_error_text(GetLastError()), ErrorKind::Io);

  MonitorList list;
  const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    list.monitors.push_back(describe(handles[i]));
    if (primary != nullptr && handles[i] == primary && !list.primary) list.primary = i;
  }
  list.desktop = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                  static_cast<std::uint32_t>(GetSystemMetrics(SM_CXVIRTUALSCREEN)),
                  static_cast<std::uint32_t>(GetSystemMetrics(SM_CYVIRTUALSCREEN))};
  return list;
}

Error enumeration_failure(Error system) {
  return Error(fill("A Windows API call failed: {}", system.one_line()), system.kind());
}

}  // namespace kalondra::capture::platform
