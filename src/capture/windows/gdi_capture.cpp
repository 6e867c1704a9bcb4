// Screen capture through GDI, for systems without Windows.Graphics.Capture: a thread of its own
// copies the monitor's rectangle from the screen with BitBlt into a 32-bit top-down DIB section
// every 100 ms, and puts the image into the newest-image slot (whose listener wakes the
// producer) when it differs from the last one put. Each copy asks for CAPTUREBLT only while a
// layered window shows on the monitor (gdi_copy_for). The thread is per-monitor DPI aware, so
// rectangles and images are in physical pixels.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <dwmapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/fill.h"
#include "capture/newest_image_slot.h"
#include "capture/windows/capture_paths.h"
#include "capture/windows/win_text.h"

namespace kalondra::capture::platform {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);

// The layered top-level windows that show on the desktop, in the calling thread's DPI context.
BOOL CALLBACK collect_layered(HWND window, LPARAM data) {
  if ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_LAYERED) == 0) return TRUE;
  if (!IsWindowVisible(window) || IsIconic(window)) return TRUE;
  DWORD cloaked = 0;  // on another virtual desktop, or hidden by the shell
  if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked)
    return TRUE;
  RECT r;
  if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) return TRUE;
  reinterpret_cast<std::vector<ShownWindow>*>(data)->push_back(
      {{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left),
        static_cast<std::uint32_t>(r.bottom - r.top)},
       true});
  return TRUE;
}

GdiCopy copy_for(const RECT& monitor) {
  std::vector<ShownWindow> layered;
  EnumWindows(collect_layered, reinterpret_cast<LPARAM>(&layered));
  return gdi_copy_for(
      layered, {monitor.left, monitor.top, static_cast<std::uint32_t>(monitor.right - monitor.left),
                static_cast<std::uint32_t>(monitor.bottom - monitor.top)});
}

constexpr DWORD raster_operation(GdiCopy copy) {
  return copy == GdiCopy::WithLayered ? SRCCOPY | CAPTUREBLT : SRCCOPY;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using EventHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct ScreenDcRelease {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcRelease>;

struct MemoryDcDelete {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, MemoryDcDelete>;

struct BitmapDelete {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDelete>;

// A 32-bit top-down DIB section selected into a memory DC of its own: rows of width × 4 bytes,
// blue, green, red, and a fourth byte GDI leaves undefined.
class Dib {
 public:
  static Result<std::unique_ptr<Dib>> create(HDC screen, LONG width, LONG height) {
    auto dib = std::unique_ptr<Dib>(new Dib);
    dib->dc_.reset(CreateCompatibleDC(screen));
    if (!dib->dc_) return fail("CreateCompatibleDC falló", ErrorKind::Io);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // negative: top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dib->bitmap_.reset(CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib->bitmap_ || !bits)
      return fail(fill("CreateDIBSection falló: {}", win::system_error_text(GetLastError())),
                  ErrorKind::Io);
    dib->bits_ = static_cast<std::uint8_t*>(bits);
    dib->size_ = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
    dib->previous_ = SelectObject(dib->dc_.get(), dib->bitmap_.get());
    return dib;
  }

  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  ~Dib() {
    if (previous_) SelectObject(dc_.get(), previous_);
  }

  HDC dc() const { return dc_.get(); }
  const std::uint8_t* bits() const { return bits_; }
  std::size_t size() const { return size_; }

 private:
  Dib() = default;

  MemoryDc dc_;
  Bitmap bitmap_;
  HGDIOBJ previous_ = nullptr;
  std::uint8_t* bits_ = nullptr;
  std::size_t size_ = 0;
};

class GdiCapture final : public FrameSource {
 public:
  static Result<std::unique_ptr<GdiCapture>> start(const Monitor& monitor,
                                                   const DisplayInfo& info) {
    auto c = std::unique_ptr<GdiCapture>(new GdiCapture(info));
    if (!c->stop_)
      return fail(fill("CreateEvent falló: {}", win::system_error_text(GetLastError())),
                  ErrorKind::Io);
    std::promise<Result<>> started;
    auto ready = started.get_future();
    c->thread_ =
        std::thread([self = c.get(), handle = reinterpret_cast<HMONITOR>(monitor.handle),
                     started = std::move(started)]() mutable { self->run(handle, started); });
    auto outcome = ready.get();
    if (!outcome) return std::unexpected(std::move(outcome.error()));  // the thread is ending
    return c;
  }

  ~GdiCapture() override {
    if (stop_) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  Result<std::optional<RawFrame>> next_frame() override { return slot_.take(); }
  DisplayInfo info() const override { return info_; }
  bool set_frame_listener(std::function<void()> listener) override {
    slot_.set_listener(std::move(listener));
    return true;
  }
  void give_back(std::vector<std::uint8_t> pixels) override { slot_.give_back(std::move(pixels)); }

 private:
  explicit GdiCapture(const DisplayInfo& info)
      : info_(info), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // The monitor's rectangle now, or why it cannot be copied.
  static Result<RECT> monitor_rect(HMONITOR monitor) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info))
      return fail("el monitor no existe", ErrorKind::Io);
    const RECT& r = info.rcMonitor;
    if (r.right <= r.left || r.bottom <= r.top) return fail("el monitor no tiene superficie");
    return r;
  }

  // Sets up the screen DC and both DIB sections for `rect`, and copies the first image. After a
  // failure rect_ is empty, so the loop tries again at its next tick.
  Result<> prepare(const RECT& rect) {
    rect_ = RECT{};
    if (!screen_) screen_.reset(GetDC(nullptr));
    if (!screen_) return fail("GetDC falló", ErrorKind::Io);
    for (auto& dib : dibs_) {
      auto made = Dib::create(screen_.get(), rect.right - rect.left, rect.bottom - rect.top);
      if (!made) return std::unexpected(std::move(made.error()));
      dib = std::move(*made);
    }
    rect_ = rect;
    put_ = false;
    auto first = grab(*dibs_[next_]);
    if (!first) rect_ = RECT{};
    return first;
  }

  Result<> grab(const Dib& into) {
    if (!BitBlt(into.dc(), 0, 0, rect_.right - rect_.left, rect_.bottom - rect_.top, screen_.get(),
                rect_.left, rect_.top, raster_operation(copy_for(rect_))))
      return fail(fill("BitBlt falló: {}", win::system_error_text(GetLastError())), ErrorKind::Io);
    GdiFlush();
    return {};
  }

  // Puts the image in dibs_[next_] into the slot unless it equals the last one put. The slot
  // replaces an image the producer has not taken yet, so the newest one always reaches it.
  void put_if_changed() {
    const Dib& image = *dibs_[next_];
    const Dib& last = *dibs_[1 - next_];
    if (put_ && std::memcmp(image.bits(), last.bits(), image.size()) == 0) return;
    RawFrame frame;
    frame.width = static_cast<std::uint32_t>(rect_.right - rect_.left);
    frame.height = static_cast<std::uint32_t>(rect_.bottom - rect_.top);
    frame.stride = std::size_t{frame.width} * 4;
    frame.pixels = slot_.spare();  // assign() reuses its memory when it is large enough
    frame.pixels.assign(image.bits(), image.bits() + image.size());
    for (std::size_t i = 3; i < frame.pixels.size(); i += 4) frame.pixels[i] = 255;
    slot_.put(std::move(frame));
    put_ = true;
    next_ = 1 - next_;
  }

  void run(HMONITOR monitor, std::promise<Result<>>& started) {
    SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    Result<> opened = [&]() -> Result<> {
      auto rect = monitor_rect(monitor);
      if (!rect) return std::unexpected(std::move(rect.error()));
      return prepare(*rect);
    }();
    const bool ok = opened.has_value();
    started.set_value(std::move(opened));
    if (ok) loop(monitor);
    dibs_[0].reset();
    dibs_[1].reset();
    screen_.reset();
    slot_.close_sender();
  }

  void loop(HMONITOR monitor) {
    put_if_changed();
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
      tick += kInterval;
      const auto now = std::chrono::steady_clock::now();
      if (tick < now) tick = now;  // a slow copy delays the next one instead of piling up
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(tick - now).count();
      if (WaitForSingleObject(stop_.get(), static_cast<DWORD>(wait)) != WAIT_TIMEOUT) return;

      auto rect = monitor_rect(monitor);
      if (!rect) {
        std::fprintf(stderr, "error de captura: %s\n", rect.error().one_line().c_str());
        return;
      }
      if (!EqualRect(&*rect, &rect_)) {  // the display mode changed, or the last try failed
        if (prepare(*rect)) put_if_changed();
        continue;
      }
      // A copy can fail for a while (a secure desktop in front): the viewer keeps the last
      // image until copying works again.
      if (grab(*dibs_[next_])) put_if_changed();
    }
  }

  DisplayInfo info_;
  NewestImageSlot slot_;
  EventHandle stop_;
  RECT rect_{};
  ScreenDc screen_;
  std::unique_ptr<Dib> dibs_[2];
  int next_ = 0;      // the DIB the next copy goes into; the other holds the last one put
  bool put_ = false;  // whether the other DIB holds an image put into the slot
  std::thread thread_;
};

}  // namespace

GdiCopy gdi_copy_now(const Monitor& monitor) {
  // In the capture thread's DPI context, so that window and monitor rectangles agree with it.
  const DPI_AWARENESS_CONTEXT before =
      SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const HMONITOR handle = reinterpret_cast<HMONITOR>(monitor.handle);
  const GdiCopy copy =
      handle && GetMonitorInfoW(handle, &info) ? copy_for(info.rcMonitor) : GdiCopy::Plain;
  if (before) SetThreadDpiAwarenessContext(before);
  return copy;
}

Result<std::unique_ptr<FrameSource>> start_gdi_capture(const Monitor& monitor,
                                                       const DisplayInfo& info) {
  auto capture = GdiCapture::start(monitor, info);
  if (!capture) return std::unexpected(std::move(capture.error()));
  return std::unique_ptr<FrameSource>(std::move(*capture));
}

}  // namespace kalondra::capture::platform
