// A window for the cross-system runs: it covers the primary monitor with eight colour bars (the
// picture a sharing program under test must send) and writes the input it receives to stdout,
// one line per message, flushed at once:
//   ready WIDTH HEIGHT           once the window is shown and painted
//   keydown VK / keyup VK        WM_KEYDOWN / WM_KEYUP with the virtual-key code
//   char CODE                    WM_CHAR with the UTF-16 unit
//   down X Y / up X Y            WM_LBUTTONDOWN / WM_LBUTTONUP at client (= screen) pixels
// Each click also paints a small square in the top-left corner a grey of its own (lighter with
// every click), so that the screen changes and never returns to an earlier picture. It runs
// until it is closed or killed.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace {

// The bars, left to right, each one eighth of the width.
constexpr COLORREF kBars[8] = {
    RGB(0, 0, 0),   RGB(255, 255, 255), RGB(255, 0, 0),   RGB(0, 255, 0),
    RGB(0, 0, 255), RGB(255, 255, 0),   RGB(0, 255, 255), RGB(255, 0, 255),
};

int clicks = 0;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      const long width = client.right;
      for (int i = 0; i < 8; ++i) {
        RECT bar{static_cast<LONG>(width * i / 8), 0, static_cast<LONG>(width * (i + 1) / 8),
                 client.bottom};
        HBRUSH brush = CreateSolidBrush(kBars[i]);
        FillRect(dc, &bar, brush);
        DeleteObject(brush);
      }
      if (clicks > 0) {
        RECT corner{0, 0, 32, 32};
        const int level = (40 + 24 * clicks) % 256;
        HBRUSH brush = CreateSolidBrush(RGB(level, level, level));
        FillRect(dc, &corner, brush);
        DeleteObject(brush);
      }
      EndPaint(window, &paint);
      return 0;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      std::printf("keydown %ld\n", static_cast<long>(w));
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      std::printf("keyup %ld\n", static_cast<long>(w));
      return 0;
    case WM_CHAR:
      std::printf("char %ld\n", static_cast<long>(w));
      return 0;
    case WM_LBUTTONDOWN:
      std::printf("down %d %d\n", static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l)));
      return 0;
    case WM_LBUTTONUP:
      std::printf("up %d %d\n", static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l)));
      ++clicks;
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // each line leaves at once
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW kind{};
  kind.lpfnWndProc = window_proc;
  kind.hInstance = instance;
  kind.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  kind.lpszClassName = L"KalondraPatternWindow";
  if (!RegisterClassW(&kind)) return 1;

  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcMonitor;
  HWND window = CreateWindowExW(WS_EX_TOPMOST, kind.lpszClassName, L"barras", WS_POPUP | WS_VISIBLE,
                                area.left, area.top, area.right - area.left, area.bottom - area.top,
                                nullptr, nullptr, instance, nullptr);
  if (!window) return 2;
  SetForegroundWindow(window);
  SetFocus(window);
  UpdateWindow(window);
  GdiFlush();
  std::printf("ready %ld %ld\n", area.right - area.left, area.bottom - area.top);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
