// Monitor listing and screen capture on Windows, run under wine: `scripts/wine-run --start`
// gives wine a private Xvfb of 1280x800. wine's GDI copies what wine's own windows drew, so
// the pattern is drawn by a window of this test program.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/displays.h"
#include "capture/monitors.h"
#include "capture/windows/capture_paths.h"
#include "capture/windows/graphics_capture_abi.h"

namespace kalondra::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotSupported = "The Graphics Capture API is not supported on this platform.";

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

struct Block {
  RECT rect;  // in the window
  COLORREF colour;
};

// A topmost popup painted with blocks of known colours over a background colour.
class PatternWindow {
 public:
  static constexpr COLORREF kBackground = RGB(10, 20, 30);

  // Nothing when this system cannot create windows (wine without an X display).
  static std::unique_ptr<PatternWindow> open(RECT where, std::vector<Block> blocks) {
    auto w = std::unique_ptr<PatternWindow>(new PatternWindow(std::move(blocks)));
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    w->window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClass, L"patrón", WS_POPUP,
                                 where.left, where.top, where.right - where.left,
                                 where.bottom - where.top, nullptr, nullptr, wc.hInstance, w.get());
    if (!w->window_) return nullptr;
    ShowWindow(w->window_, SW_SHOWNOACTIVATE);
    UpdateWindow(w->window_);
    pump_messages();
    return w;
  }

  ~PatternWindow() {
    if (window_) DestroyWindow(window_);
    pump_messages();
  }

  void repaint(std::vector<Block> blocks) {
    blocks_ = std::move(blocks);
    InvalidateRect(window_, nullptr, TRUE);
    UpdateWindow(window_);
    pump_messages();
  }

 private:
  static constexpr const wchar_t* kClass = L"KalondraCapturePattern";

  explicit PatternWindow(std::vector<Block> blocks) : blocks_(std::move(blocks)) {}

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_NCCREATE) {
      auto* self =
          static_cast<PatternWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<PatternWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_ERASEBKGND) return 1;  // WM_PAINT covers every pixel
    if (message == WM_PAINT && self) {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT all;
      GetClientRect(window, &all);
      self->fill(dc, all, kBackground);
      for (const Block& b : self->blocks_) self->fill(dc, b.rect, b.colour);
      EndPaint(window, &paint);
      return 0;
    }
    return DefWindowProcW(window, message, wp, lp);
  }

  void fill(HDC dc, const RECT& rect, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
  }

  HWND window_ = nullptr;
  std::vector<Block> blocks_;
};

ChosenMonitor primary_monitor() {
  auto list = platform::enumerate_monitors();
  EXPECT_TRUE(list) << list.error().one_line();
  if (!list) return {};
  auto chosen = choose_monitor(*list, 0);
  EXPECT_TRUE(chosen) << chosen.error().one_line();
  return chosen ? *chosen : ChosenMonitor{};
}

// Blue, green, red, alpha of pixel (x, y).
std::array<std::uint8_t, 4> bgra(const RawFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + y * f.stride + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}
std::array<std::uint8_t, 4> bgra(COLORREF c) {
  return {GetBValue(c), GetGValue(c), GetRValue(c), 255};
}

// Waits for an image that satisfies `wanted`, pumping the test window's messages meanwhile;
// the deadline only guards against a hang. The last image seen when none did.
std::optional<RawFrame> wait_frame(FrameSource& source,
                                   const std::function<bool(const RawFrame&)>& wanted) {
  std::optional<RawFrame> last;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pump_messages();
    auto next = source.next_frame();
    if (!next) {
      ADD_FAILURE() << next.error().one_line();
      return last;
    }
    if (*next) {
      last = std::move(**next);
      if (wanted(*last)) return last;
    }
    std::this_thread::sleep_for(5ms);
  }
  return last;
}

// Nothing arrives during a quiet spell of several copy intervals.
bool stays_quiet(FrameSource& source) {
  for (int i = 0; i < 40; ++i) {
    pump_messages();
    auto next = source.next_frame();
    if (!next || *next) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WindowsMonitorsTest, ListsEachMonitorUnderItsDeviceName) {
  auto list = platform::enumerate_monitors();
  ASSERT_TRUE(list) << list.error().one_line();
  ASSERT_FALSE(list->monitors.empty());
  ASSERT_TRUE(list->primary);
  for (const Monitor& m : list->monitors) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(m.handle), &info));
    ASSERT_TRUE(m.device_number);
    EXPECT_EQ(std::wstring(info.szDevice), L"\\\\.\\DISPLAY" + std::to_wstring(*m.device_number));
  }
  auto displays = list_displays();
  ASSERT_TRUE(displays) << displays.error().one_line();
  EXPECT_EQ(displays->size(), list->monitors.size());
  EXPECT_TRUE((*displays)[*list->primary].primary);

  if (!under_wine()) GTEST_SKIP() << "el tamaño 1280x800 es el del Xvfb de scripts/wine-run";
  if (!PatternWindow::open({0, 0, 10, 10}, {}))
    GTEST_SKIP() << "wine no tiene pantalla X (ejecute scripts/wine-run --start): su monitor "
                    "ficticio no es el del Xvfb";
  EXPECT_EQ(*displays, (std::vector<DisplayInfo>{{1, 1280, 800, true}}));
  EXPECT_EQ(list->monitors[0].area, (ScreenArea{0, 0, 1280, 800}));
  EXPECT_EQ(list->desktop, (ScreenArea{0, 0, 1280, 800}));
  EXPECT_EQ(display_listing(displays),
            (std::vector<std::string>{"pantalla 1 — 1280x800 (principal)\n"}));
}

// The interface IDs the binary-interface header spells as text, read by the system's own parser:
// a slip in our compile-time reading would only show on a system that has the interfaces.
TEST(WindowsCaptureAbiTest, InterfaceIdsReadAsTheSystemReadsThem) {
  struct Case {
    const wchar_t* text;
    GUID ours;
  };
  const Case cases[] = {
      {L"{30d5a829-7fa4-4026-83bb-d75bae4ea99e}", __uuidof(wgc::IClosable)},
      {L"{a37624ab-8d5f-4650-9d3e-9eae3d9bc670}", __uuidof(wgc::IDirect3DDevice)},
      {L"{0bf4a146-13c1-4694-bee3-7abf15eaf586}", __uuidof(wgc::IDirect3DSurface)},
      {L"{a9b3d012-3df2-4ee3-b8d1-8695f457d3c1}", __uuidof(wgc::IDirect3DDxgiInterfaceAccess)},
      {L"{79c3f95b-31f7-4ec2-a464-632ef5d30760}", __uuidof(wgc::IGraphicsCaptureItem)},
      {L"{3628e81b-3cac-4c60-b7f4-23ce0e0c3356}", __uuidof(wgc::IGraphicsCaptureItemInterop)},
      {L"{814e42a9-f70f-4ad7-939b-fddcc6eb880d}", __uuidof(wgc::IGraphicsCaptureSession)},
      {L"{2c39ae40-7d2e-5044-804e-8b6799d4cf9e}", __uuidof(wgc::IGraphicsCaptureSession2)},
      {L"{f2cdd966-22ae-5ea1-9596-3a289344c3be}", __uuidof(wgc::IGraphicsCaptureSession3)},
      {L"{2224a540-5974-49aa-b232-0882536f4cb5}", __uuidof(wgc::IGraphicsCaptureSessionStatics)},
      {L"{fa50c623-38da-4b32-acf3-fa9734ad800e}", __uuidof(wgc::IDirect3D11CaptureFrame)},
      {L"{51a947f7-79cf-5a3e-a3a5-1289cfa6dfe8}", __uuidof(wgc::IFrameArrivedHandler)},
      {L"{24eb6d22-1975-422e-82e7-780dbd8ddf24}", __uuidof(wgc::IDirect3D11CaptureFramePool)},
      {L"{589b103f-6bbc-5df5-a991-02e28b3b66d5}",
       __uuidof(wgc::IDirect3D11CaptureFramePoolStatics2)},
      {L"{e9c610c0-a68c-5bd9-8021-8589346eeee2}", __uuidof(wgc::IItemClosedHandler)},
      {L"{22f34e66-50db-4e36-a98d-61c01b384d20}", __uuidof(wgc::IDispatcherQueueController)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    GUID system{};
    ASSERT_EQ(IIDFromString(cases[i].text, &system), S_OK) << i;
    EXPECT_TRUE(IsEqualGUID(system, cases[i].ours)) << i;
  }
}

using Starter = Result<std::unique_ptr<FrameSource>> (*)(const Monitor&, const DisplayInfo&);

// Draws a pattern in a topmost window over the primary monitor, captures it with `start`, checks
// its pixels exactly, then that a repaint arrives and that a still screen brings nothing.
void expect_copies_the_pattern(Starter start) {
  const ChosenMonitor primary = primary_monitor();
  const ScreenArea m = primary.monitor.area;
  const LONG left = m.x + 200, top = m.y + 150;
  const std::vector<Block> blocks = {
      {{0, 0, 40, 30}, RGB(255, 0, 0)},          // the window's top left corner
      {{280, 170, 320, 200}, RGB(0, 200, 0)},    // its bottom right corner
      {{100, 80, 150, 130}, RGB(17, 34, 51)},    // inside
      {{160, 0, 161, 200}, RGB(255, 255, 255)},  // one pixel wide
  };
  auto window = PatternWindow::open({left, top, left + 320, top + 200}, blocks);
  if (!window)
    GTEST_SKIP() << "no se pueden crear ventanas (wine sin pantalla X: scripts/wine-run --start)";

  auto source = start(primary.monitor, primary.info);
  ASSERT_TRUE(source) << source.error().one_line();
  EXPECT_EQ((*source)->info(), primary.info);

  struct Probe {
    LONG x, y;  // in the window
    COLORREF colour;
  };
  const Probe probes[] = {
      {0, 0, RGB(255, 0, 0)},
      {39, 29, RGB(255, 0, 0)},
      {40, 29, PatternWindow::kBackground},
      {39, 30, PatternWindow::kBackground},
      {280, 170, RGB(0, 200, 0)},
      {319, 199, RGB(0, 200, 0)},
      {279, 199, PatternWindow::kBackground},
      {100, 80, RGB(17, 34, 51)},
      {149, 129, RGB(17, 34, 51)},
      {150, 130, PatternWindow::kBackground},
      {160, 100, RGB(255, 255, 255)},
      {159, 100, PatternWindow::kBackground},
      {161, 100, PatternWindow::kBackground},
  };
  auto matches = [&](const RawFrame& f) {
    for (const Probe& p : probes)
      if (bgra(f, left - m.x + p.x, top - m.y + p.y) != bgra(p.colour)) return false;
    return true;
  };
  auto frame = wait_frame(**source, matches);
  ASSERT_TRUE(frame) << "ninguna imagen";
  EXPECT_EQ(frame->width, primary.info.width);
  EXPECT_EQ(frame->height, primary.info.height);
  EXPECT_EQ(frame->stride, std::size_t{frame->width} * 4);
  ASSERT_EQ(frame->pixels.size(), frame->stride * frame->height);
  for (const Probe& p : probes)
    EXPECT_EQ(bgra(*frame, left - m.x + p.x, top - m.y + p.y), bgra(p.colour))
        << "(" << p.x << ", " << p.y << ") de la ventana";

  auto changed_blocks = blocks;
  changed_blocks[2].colour = RGB(200, 100, 50);
  window->repaint(changed_blocks);
  auto changed = wait_frame(**source, [&](const RawFrame& f) {
    return bgra(f, left - m.x + 120, top - m.y + 100) == bgra(RGB(200, 100, 50));
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(bgra(*changed, left - m.x + 120, top - m.y + 100), bgra(RGB(200, 100, 50)));
  EXPECT_EQ(bgra(*changed, left - m.x, top - m.y), bgra(RGB(255, 0, 0)));
  EXPECT_TRUE(stays_quiet(**source));
}

TEST(WindowsCaptureTest, GdiCopiesWhatAWindowDrew) {
  expect_copies_the_pattern(platform::start_gdi_capture);
}

// With a translucent (layered) window on the monitor the copies take CAPTUREBLT, and still
// bring the pattern exactly.
TEST(WindowsCaptureTest, GdiCopiesWhatAWindowDrewWhileALayeredWindowShows) {
  const ChosenMonitor primary = primary_monitor();
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KalondraLayeredCorner";
  RegisterClassW(&wc);
  const HWND layered = CreateWindowExW(
      WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName,
      L"capas", WS_POPUP, primary.monitor.area.x + 900, primary.monitor.area.y + 600, 60, 40,
      nullptr, nullptr, wc.hInstance, nullptr);
  if (!layered)
    GTEST_SKIP() << "no se pueden crear ventanas (wine sin pantalla X: scripts/wine-run --start)";
  SetLayeredWindowAttributes(layered, 0, 160, LWA_ALPHA);
  ShowWindow(layered, SW_SHOWNOACTIVATE);
  pump_messages();
  EXPECT_EQ(platform::gdi_copy_now(primary.monitor), platform::GdiCopy::WithLayered);
  expect_copies_the_pattern(platform::start_gdi_capture);
  DestroyWindow(layered);
  pump_messages();
}

// A change copied while the producer has not taken the last image is dropped from the full
// slot; it must still arrive once the slot is free, though the screen stays still from then on.
TEST(WindowsCaptureTest, GdiDeliversAChangeItDroppedWhileTheSlotWasFull) {
  const ChosenMonitor primary = primary_monitor();
  const ScreenArea m = primary.monitor.area;
  const LONG left = m.x + 400, top = m.y + 300;
  auto window = PatternWindow::open({left, top, left + 60, top + 60}, {});
  if (!window)
    GTEST_SKIP() << "no se pueden crear ventanas (wine sin pantalla X: scripts/wine-run --start)";
  auto source = platform::start_gdi_capture(primary.monitor, primary.info);
  ASSERT_TRUE(source) << source.error().one_line();
  auto at = [&](const RawFrame& f) { return bgra(f, left - m.x + 30, top - m.y + 30); };
  ASSERT_TRUE(wait_frame(
      **source, [&](const RawFrame& f) { return at(f) == bgra(PatternWindow::kBackground); }));

  // One change fills the slot; copies of a second one then find it full.
  auto settle = [] {
    for (int i = 0; i < 50; ++i) {
      pump_messages();
      std::this_thread::sleep_for(10ms);
    }
  };
  window->repaint({{{0, 0, 60, 60}, RGB(200, 40, 40)}});
  settle();
  window->repaint({{{0, 0, 60, 60}, RGB(90, 180, 45)}});
  settle();
  auto changed =
      wait_frame(**source, [&](const RawFrame& f) { return at(f) == bgra(RGB(90, 180, 45)); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(at(*changed), bgra(RGB(90, 180, 45)));
}

Result<std::unique_ptr<FrameSource>> start_graphics(const Monitor& monitor,
                                                    const DisplayInfo& info) {
  return platform::start_graphics_capture(monitor, info);
}

TEST(WindowsCaptureTest, GraphicsCaptureCopiesWhatAWindowDrewOrFailsCleanly) {
  const ChosenMonitor primary = primary_monitor();
  auto probe = platform::start_graphics_capture(primary.monitor, primary.info);
  if (!probe) {
    // wine has no Windows.Graphics.Capture: its activation factory is not registered.
    EXPECT_NE(probe.error().one_line().find(kNotSupported), std::string::npos)
        << probe.error().one_line();
    if (under_wine()) {
      EXPECT_NE(probe.error().one_line().find("0x80040154"), std::string::npos)
          << probe.error().one_line();
    }
    GTEST_SKIP() << "Windows.Graphics.Capture no arranca en este sistema ("
                 << probe.error().one_line() << "): su copia de la pantalla no se comprueba aquí";
  }
  probe->reset();
  expect_copies_the_pattern(start_graphics);
}

TEST(WindowsCaptureTest, FallsBackToGdiWhereGraphicsCaptureDoesNotStart) {
  const ChosenMonitor primary = primary_monitor();
  auto started = platform::start_screen_capture(primary.monitor, primary.info);
  ASSERT_TRUE(started) << started.error().one_line();
  if (started->path == platform::CapturePath::GraphicsCapture) {
    EXPECT_FALSE(started->refusal);
    GTEST_SKIP() << "Windows.Graphics.Capture funciona en este sistema: la vuelta a GDI no se "
                    "puede comprobar aquí";
  }
  EXPECT_EQ(started->path, platform::CapturePath::Gdi);
  ASSERT_TRUE(started->refusal);
  const std::string why = started->refusal->one_line();
  EXPECT_NE(why.find(kNotSupported), std::string::npos) << why;
  EXPECT_EQ(started->gdi_copy, platform::GdiCopy::Plain) << "no layered window shows";
  EXPECT_EQ(platform::capture_path_line(*started),
            "captura: sin Windows.Graphics.Capture (" + why +
                "), se copia la pantalla con GDI; con CAPTUREBLT solo mientras se vean ventanas en "
                "capas (ahora: no)");

  // The source GDI runs delivers the whole monitor at once, unasked.
  auto frame = wait_frame(*started->source, [](const RawFrame&) { return true; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, primary.info.width);
  EXPECT_EQ(frame->height, primary.info.height);
  EXPECT_EQ(frame->pixels[3], 255);
}

TEST(WindowsCaptureTest, AMonitorThatDoesNotExistFailsCleanly) {
  auto beyond = open_source({.test_pattern = false, .display = 5});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().one_line(),
            "abriendo la pantalla 5: Failed to find the specified monitor.");

  const ChosenMonitor primary = primary_monitor();
  struct Case {
    const char* what;
    std::uintptr_t handle;
  };
  const Case cases[] = {
      {"no handle", 0},
      {"a handle no monitor has", 0x7FFF1234},
  };
  for (const Case& c : cases) {
    Monitor gone = primary.monitor;
    gone.handle = c.handle;
    auto gdi = platform::start_gdi_capture(gone, primary.info);
    ASSERT_FALSE(gdi) << c.what;
    EXPECT_EQ(gdi.error().one_line(), "el monitor no existe") << c.what;

    auto either = platform::start_screen_capture(gone, primary.info);
    ASSERT_FALSE(either) << c.what;
    const std::string text = either.error().one_line();
    EXPECT_EQ(text.rfind("Windows.Graphics.Capture: ", 0), 0u) << text;
    EXPECT_NE(text.find("; GDI: el monitor no existe"), std::string::npos) << text;
  }
}

TEST(WindowsCaptureTest, SourcesReleasedWhileRunningEndCleanly) {
  for (int i = 0; i < 5; ++i) {
    auto source = open_source({.test_pattern = false, .display = 0});
    ASSERT_TRUE(source) << source.error().one_line();
    if (i % 2 == 0) {
      ASSERT_TRUE(wait_frame(**source, [](const RawFrame&) { return true; }));
    }
  }  // each is released with its thread running, some before their first image
}

}  // namespace
}  // namespace kalondra::capture
