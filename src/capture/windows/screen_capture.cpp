// Screen capture on Windows: Windows.Graphics.Capture on a Direct3D 11 device, owned by a
// thread of its own that runs a message loop until it receives WM_QUIT. Frames arrive on the
// frame pool's free-threaded callback, are copied once to system memory without row gaps and
// offered to the one-slot queue.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>
#include <windows.graphics.capture.h>
#include <windows.graphics.capture.interop.h>
#include <windows.graphics.directx.direct3d11.interop.h>
#include <winrt/Windows.Foundation.Metadata.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Graphics.Capture.h>
#include <winrt/Windows.Graphics.DirectX.Direct3D11.h>
#include <winrt/Windows.Graphics.DirectX.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "capture/image_slot.h"
#include "capture/monitors.h"
#include "capture/windows/win_text.h"

namespace kalondra::capture::platform {

namespace {

namespace wgc = winrt::Windows::Graphics::Capture;
namespace wgdx = winrt::Windows::Graphics::DirectX;
namespace wgd3d = winrt::Windows::Graphics::DirectX::Direct3D11;
using winrt::Windows::Foundation::Metadata::ApiInformation;

constexpr const wchar_t* kSessionType = L"Windows.Graphics.Capture.GraphicsCaptureSession";

std::string describe(const winrt::hresult_error& e) {
  return fill("{} (HRESULT 0x{})", winrt::to_string(e.message()),
              [&] {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(e.code().value));
                return std::string(hex);
              }());
}

class WgcCapture final : public FrameSource {
 public:
  static Result<std::unique_ptr<WgcCapture>> start(const Monitor& monitor,
                                                   const DisplayInfo& info) {
    auto c = std::unique_ptr<WgcCapture>(new WgcCapture(info));
    std::promise<Result<>> started;
    auto ready = started.get_future();
    c->thread_ = std::thread([self = c.get(), handle = reinterpret_cast<HMONITOR>(monitor.handle),
                              started = std::move(started)]() mutable {
      self->run(handle, started);
    });
    auto outcome = ready.get();
    if (!outcome) return std::unexpected(std::move(outcome.error()));  // the thread has ended
    return c;
  }

  ~WgcCapture() override {
    stop_.store(true);
    // The thread may not have its message queue yet: retry until it takes the message or ends.
    while (!finished_.load()) {
      if (PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0)) break;
      if (GetLastError() != ERROR_INVALID_THREAD_ID) break;
      Sleep(1);
    }
    if (thread_.joinable()) thread_.join();
  }

  Result<std::optional<RawFrame>> next_frame() override { return slot_.take(); }
  DisplayInfo info() const override { return info_; }

 private:
  explicit WgcCapture(const DisplayInfo& info) : info_(info) {}

  Result<> open(HMONITOR monitor) {
    try {
      if (!wgc::GraphicsCaptureSession::IsSupported())
        return fail("The Graphics Capture API is not supported on this platform.");
      if (!ApiInformation::IsPropertyPresent(kSessionType, L"IsCursorCaptureEnabled"))
        return fail(
            "Toggling cursor capture is not supported by the Graphics Capture API on this "
            "platform.");
      if (!ApiInformation::IsPropertyPresent(kSessionType, L"IsBorderRequired"))
        return fail(
            "Toggling the capture border is not supported by the Graphics Capture API on this "
            "platform.");

      winrt::check_hresult(D3D11CreateDevice(
          nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
          0, D3D11_SDK_VERSION, device_.put(), nullptr, context_.put()));
      auto dxgi = device_.as<IDXGIDevice>();
      winrt::com_ptr<::IInspectable> inspectable;
      winrt::check_hresult(CreateDirect3D11DeviceFromDXGIDevice(dxgi.get(), inspectable.put()));
      auto rt_device = inspectable.as<wgd3d::IDirect3DDevice>();

      auto interop = winrt::get_activation_factory<wgc::GraphicsCaptureItem,
                                                   IGraphicsCaptureItemInterop>();
      wgc::GraphicsCaptureItem item{nullptr};
      winrt::check_hresult(interop->CreateForMonitor(
          monitor, winrt::guid_of<ABI::Windows::Graphics::Capture::IGraphicsCaptureItem>(),
          winrt::put_abi(item)));

      size_ = item.Size();
      pool_ = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
          rt_device, wgdx::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, size_);
      session_ = pool_.CreateCaptureSession(item);
      session_.IsCursorCaptureEnabled(false);
      session_.IsBorderRequired(false);
      rt_device_ = rt_device;
      frame_arrived_ = pool_.FrameArrived(
          winrt::auto_revoke,
          [this](const wgc::Direct3D11CaptureFramePool& pool, const auto&) { on_frame(pool); });
      session_.StartCapture();
      return {};
    } catch (const winrt::hresult_error& e) {
      return fail(describe(e), ErrorKind::Io);
    }
  }

  void run(HMONITOR monitor, std::promise<Result<>>& started) {
    thread_id_.store(GetCurrentThreadId());
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the message queue
    Result<> opened;
    try {
      winrt::init_apartment(winrt::apartment_type::multi_threaded);
      opened = open(monitor);
    } catch (const winrt::hresult_error& e) {
      opened = fail(describe(e), ErrorKind::Io);
    }
    const bool ok = opened.has_value();
    started.set_value(std::move(opened));
    if (ok) {
      while (!stop_.load() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    try {
      frame_arrived_.revoke();
      if (session_) session_.Close();
      if (pool_) pool_.Close();
    } catch (const winrt::hresult_error&) {
      // errors while stopping are ignored
    }
    session_ = nullptr;
    pool_ = nullptr;
    slot_.close_sender();
    winrt::uninit_apartment();
    finished_.store(true);
  }

  // On the frame pool's thread. A failure ends the capture thread.
  void on_frame(const wgc::Direct3D11CaptureFramePool& pool) {
    try {
      auto frame = pool.TryGetNextFrame();
      if (!frame) return;
      const auto content = frame.ContentSize();
      if (content.Width != size_.Width || content.Height != size_.Height) {
        size_ = content;  // the mode changed: later frames come at the new size
        pool.Recreate(rt_device_, wgdx::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, size_);
      }
      auto access = frame.Surface().as<
          ::Windows::Graphics::DirectX::Direct3D11::IDirect3DDxgiInterfaceAccess>();
      winrt::com_ptr<ID3D11Texture2D> texture;
      winrt::check_hresult(access->GetInterface(IID_PPV_ARGS(texture.put())));
      D3D11_TEXTURE2D_DESC desc{};
      texture->GetDesc(&desc);
      if (!staging_ || staging_desc_.Width != desc.Width || staging_desc_.Height != desc.Height) {
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        desc.MiscFlags = 0;
        staging_ = nullptr;
        winrt::check_hresult(device_->CreateTexture2D(&desc, nullptr, staging_.put()));
        staging_desc_ = desc;
      }
      context_->CopyResource(staging_.get(), texture.get());
      D3D11_MAPPED_SUBRESOURCE mapped{};
      winrt::check_hresult(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped));
      RawFrame image;
      image.width = staging_desc_.Width;
      image.height = staging_desc_.Height;
      image.stride = std::size_t{image.width} * 4;
      image.pixels.resize(image.stride * image.height);
      const auto* src = static_cast<const std::uint8_t*>(mapped.pData);
      if (mapped.RowPitch == image.stride) {
        std::memcpy(image.pixels.data(), src, image.pixels.size());
      } else {
        for (std::uint32_t y = 0; y < image.height; ++y)
          std::memcpy(image.pixels.data() + y * image.stride,
                      src + std::size_t{y} * mapped.RowPitch, image.stride);
      }
      context_->Unmap(staging_.get(), 0);
      slot_.offer(std::move(image));  // dropped while the slot still holds the older image
    } catch (const winrt::hresult_error& e) {
      std::fprintf(stderr, "error de captura: %s\n", describe(e).c_str());
      stop_.store(true);
      PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
    }
  }

  DisplayInfo info_;
  ImageSlot slot_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<DWORD> thread_id_{0};
  winrt::com_ptr<ID3D11Device> device_;
  winrt::com_ptr<ID3D11DeviceContext> context_;
  winrt::com_ptr<ID3D11Texture2D> staging_;
  D3D11_TEXTURE2D_DESC staging_desc_{};
  wgd3d::IDirect3DDevice rt_device_{nullptr};
  wgc::Direct3D11CaptureFramePool pool_{nullptr};
  wgc::GraphicsCaptureSession session_{nullptr};
  wgc::Direct3D11CaptureFramePool::FrameArrived_revoker frame_arrived_;
  winrt::Windows::Graphics::SizeInt32 size_{};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FrameSource>> start_capture(const Monitor& monitor,
                                                   const DisplayInfo& info) {
  auto capture = WgcCapture::start(monitor, info);
  if (!capture) return std::unexpected(std::move(capture.error()));
  return std::unique_ptr<FrameSource>(std::move(*capture));
}

}  // namespace kalondra::capture::platform
