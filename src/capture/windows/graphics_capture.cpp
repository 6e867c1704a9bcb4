// Screen capture through Windows.Graphics.Capture on a Direct3D 11 device, owned by a thread of
// its own that runs a message loop until it receives WM_QUIT. Frames arrive on the free-threaded
// frame pool's callback, are copied once to system memory without row gaps (into a buffer the
// producer gave back, when there is one) and put into the newest-image slot, whose listener
// wakes the producer. The thread's message loop also runs the dispatcher queue on which the
// capture item reports that its monitor is gone, which ends the capture. The Windows Runtime is
// reached through its binary interfaces (graphics_capture_abi.h) and WRL's ComPtr.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/fill.h"
#include "capture/newest_image_slot.h"
#include "capture/windows/capture_paths.h"
#include "capture/windows/graphics_capture_abi.h"
#include "capture/windows/graphics_capture_parts.h"
#include "capture/windows/win_text.h"

namespace kalondra::capture::platform {

namespace {

using Microsoft::WRL::ComPtr;

constexpr const char* kNotSupported = "The Graphics Capture API is not supported on this platform.";

// "paso falló: texto del sistema (HRESULT 0x…)"
Result<> check(HRESULT result, const char* step) {
  if (SUCCEEDED(result)) return {};
  return fail(kalondra::fill("{} falló: {}", step, win::hresult_text(result)), ErrorKind::Io);
}

template <class Interface>
HRESULT activation_factory(const wchar_t* class_name, ComPtr<Interface>& out) {
  HSTRING_HEADER header;
  HSTRING name = nullptr;
  const HRESULT made = WindowsCreateStringReference(
      class_name, static_cast<UINT32>(std::wcslen(class_name)), &header, &name);
  if (FAILED(made)) return made;
  return RoGetActivationFactory(name, __uuidof(Interface),
                                reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
}

void close_object(IUnknown* object) {
  ComPtr<wgc::IClosable> closable;
  if (object && SUCCEEDED(object->QueryInterface(
                    __uuidof(wgc::IClosable), reinterpret_cast<void**>(closable.GetAddressOf()))))
    closable->Close();
}

class GraphicsCapture;

// The FrameArrived delegate. The capture detaches it before tearing down; a call in progress
// finishes first, and none starts after.
class FrameArrived final : public wgc::AgileDelegate<FrameArrived, wgc::IFrameArrivedHandler> {
 public:
  explicit FrameArrived(GraphicsCapture* target) : target_(target) {}

  HRESULT STDMETHODCALLTYPE Invoke(wgc::IDirect3D11CaptureFramePool* pool, IInspectable*) override;

  void detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  friend class wgc::AgileDelegate<FrameArrived, wgc::IFrameArrivedHandler>;
  ~FrameArrived() = default;

  std::mutex mutex_;
  GraphicsCapture* target_;
};

class GraphicsCapture final : public FrameSource {
 public:
  static Result<std::unique_ptr<GraphicsCapture>> start(const Monitor& monitor,
                                                        const DisplayInfo& info) {
    auto c = std::unique_ptr<GraphicsCapture>(new GraphicsCapture(info));
    std::promise<Result<>> started;
    auto ready = started.get_future();
    c->thread_ =
        std::thread([self = c.get(), handle = reinterpret_cast<HMONITOR>(monitor.handle),
                     started = std::move(started)]() mutable { self->run(handle, started); });
    auto outcome = ready.get();
    if (!outcome) return std::unexpected(std::move(outcome.error()));  // the thread is ending
    return c;
  }

  CaptureBorder border() const { return border_; }

  ~GraphicsCapture() override {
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
  bool set_frame_listener(std::function<void()> listener) override {
    slot_.set_listener(std::move(listener));
    return true;
  }
  void give_back(std::vector<std::uint8_t> pixels) override { slot_.give_back(std::move(pixels)); }

  // On the frame pool's thread, one call at a time. A failure ends the capture thread.
  void on_frame(wgc::IDirect3D11CaptureFramePool* pool) {
    ComPtr<wgc::IDirect3D11CaptureFrame> frame;
    if (FAILED(pool->TryGetNextFrame(frame.GetAddressOf())) || !frame) return;
    auto copied = copy(pool, frame.Get());
    close_object(frame.Get());  // hands the buffer back to the pool
    if (!copied) end(copied.error().one_line());
  }

  // On the capture thread, through its dispatcher queue: the monitor is gone, and the system
  // sends no more frames. The capture ends as the GDI copy's does when its monitor goes away.
  void on_closed() { end("el monitor se ha desconectado"); }

 private:
  explicit GraphicsCapture(const DisplayInfo& info) : info_(info) {}

  // Reports why and ends the capture thread, from any thread; next_frame then fails.
  void end(const std::string& why) {
    std::fprintf(stderr, "error de captura: %s\n", why.c_str());
    stop_.store(true);
    PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
  }

  Result<> open(HMONITOR monitor) {
    ComPtr<wgc::IGraphicsCaptureSessionStatics> statics;
    HRESULT result = activation_factory(wgc::kGraphicsCaptureSessionClass, statics);
    boolean supported = false;
    if (SUCCEEDED(result)) result = statics->IsSupported(&supported);
    if (FAILED(result))
      return std::unexpected(
          Error(win::hresult_text(result), ErrorKind::Io).context(kNotSupported));
    if (!supported) return fail(kNotSupported);

    // The item raises Closed on the dispatcher queue of the thread that creates it.
    auto queue = ThreadDispatcherQueue::create();
    if (!queue) return std::unexpected(std::move(queue.error()));
    queue_ = std::move(*queue);

    if (auto made =
            check(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                    D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                    device_.GetAddressOf(), nullptr, context_.GetAddressOf()),
                  "D3D11CreateDevice");
        !made)
      return made;
    ComPtr<IDXGIDevice> dxgi;
    if (auto got = check(device_.As(&dxgi), "IDXGIDevice"); !got) return got;
    ComPtr<IInspectable> inspectable;
    if (auto made = check(CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &inspectable),
                          "CreateDirect3D11DeviceFromDXGIDevice");
        !made)
      return made;
    if (auto got = check(inspectable.As(&rt_device_), "IDirect3DDevice"); !got) return got;

    ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
    if (auto got = check(activation_factory(wgc::kGraphicsCaptureItemClass, interop),
                         "IGraphicsCaptureItemInterop");
        !got)
      return got;
    ComPtr<wgc::IGraphicsCaptureItem> item;
    if (auto made = check(interop->CreateForMonitor(monitor, __uuidof(wgc::IGraphicsCaptureItem),
                                                    reinterpret_cast<void**>(item.GetAddressOf())),
                          "CreateForMonitor");
        !made)
      return made;
    if (auto got = check(item->get_Size(&size_), "GraphicsCaptureItem.Size"); !got) return got;
    auto watch = ItemClosedWatch::start(item.Get(), [this] { on_closed(); });
    if (!watch) return std::unexpected(std::move(watch.error()));
    closed_ = std::move(*watch);

    ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> pools;
    if (auto got = check(activation_factory(wgc::kFramePoolClass, pools),
                         "IDirect3D11CaptureFramePoolStatics2");
        !got)
      return got;
    if (auto made = check(pools->CreateFreeThreaded(rt_device_.Get(),
                                                    wgc::DirectXPixelFormat_B8G8R8A8UIntNormalized,
                                                    1, size_, pool_.GetAddressOf()),
                          "CreateFreeThreaded");
        !made)
      return made;
    if (auto made = check(pool_->CreateCaptureSession(item.Get(), session_.GetAddressOf()),
                          "CreateCaptureSession");
        !made)
      return made;

    if (auto hidden = hide_cursor(session_.Get()); !hidden) return hidden;
    // The border switch is newer than the cursor's: Windows 10 captures with its border.
    border_ = hide_border(session_.Get());

    handler_.Attach(new FrameArrived(this));
    if (auto added = check(pool_->add_FrameArrived(handler_.Get(), &token_), "FrameArrived");
        !added)
      return added;
    subscribed_ = true;
    return check(session_->StartCapture(), "StartCapture");
  }

  void run(HMONITOR monitor, std::promise<Result<>>& started) {
    thread_id_.store(GetCurrentThreadId());
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the message queue
    const HRESULT initialized = RoInitialize(RO_INIT_MULTITHREADED);
    Result<> opened = initialized == RPC_E_CHANGED_MODE || SUCCEEDED(initialized)
                          ? open(monitor)
                          : check(initialized, "RoInitialize");
    const bool ok = opened.has_value();
    started.set_value(std::move(opened));
    if (ok) {
      while (!stop_.load() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    // Errors while stopping are ignored.
    closed_.reset();
    if (handler_) handler_->detach();
    if (subscribed_) pool_->remove_FrameArrived(token_);
    close_object(session_.Get());
    close_object(pool_.Get());
    handler_.Reset();
    session_.Reset();
    pool_.Reset();
    rt_device_.Reset();
    staging_.Reset();
    context_.Reset();
    device_.Reset();
    queue_.reset();  // after everything that might still post work to it
    slot_.close_sender();
    if (SUCCEEDED(initialized)) RoUninitialize();
    finished_.store(true);
  }

  Result<> copy(wgc::IDirect3D11CaptureFramePool* pool, wgc::IDirect3D11CaptureFrame* frame) {
    wgc::SizeInt32 content{};
    if (auto got = check(frame->get_ContentSize(&content), "ContentSize"); !got) return got;
    if (content.Width != size_.Width || content.Height != size_.Height) {
      size_ = content;  // the mode changed: later frames come at the new size
      if (auto made =
              check(pool->Recreate(rt_device_.Get(), wgc::DirectXPixelFormat_B8G8R8A8UIntNormalized,
                                   1, size_),
                    "Recreate");
          !made)
        return made;
    }
    ComPtr<wgc::IDirect3DSurface> surface;
    if (auto got = check(frame->get_Surface(surface.GetAddressOf()), "Surface"); !got) return got;
    ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
    if (auto got = check(surface.As(&access), "IDirect3DDxgiInterfaceAccess"); !got) return got;
    ComPtr<ID3D11Texture2D> texture;
    if (auto got = check(access->GetInterface(__uuidof(ID3D11Texture2D),
                                              reinterpret_cast<void**>(texture.GetAddressOf())),
                         "ID3D11Texture2D");
        !got)
      return got;

    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (!staging_ || staging_desc_.Width != desc.Width || staging_desc_.Height != desc.Height) {
      desc.Usage = D3D11_USAGE_STAGING;
      desc.BindFlags = 0;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      desc.MiscFlags = 0;
      staging_.Reset();
      if (auto made = check(device_->CreateTexture2D(&desc, nullptr, staging_.GetAddressOf()),
                            "CreateTexture2D");
          !made)
        return made;
      staging_desc_ = desc;
    }
    context_->CopyResource(staging_.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (auto map = check(context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped), "Map"); !map)
      return map;
    RawFrame image;
    image.width = staging_desc_.Width;
    image.height = staging_desc_.Height;
    image.stride = std::size_t{image.width} * 4;
    image.pixels = slot_.spare();  // of the same size, resize() leaves it as it is
    image.pixels.resize(image.stride * image.height);
    const auto* src = static_cast<const std::uint8_t*>(mapped.pData);
    if (mapped.RowPitch == image.stride) {
      std::memcpy(image.pixels.data(), src, image.pixels.size());
    } else {
      for (std::uint32_t y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + y * image.stride, src + std::size_t{y} * mapped.RowPitch,
                    image.stride);
    }
    context_->Unmap(staging_.Get(), 0);
    slot_.put(std::move(image));  // replaces an image the producer has not taken yet
    return {};
  }

  DisplayInfo info_;
  NewestImageSlot slot_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<DWORD> thread_id_{0};
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> staging_;
  D3D11_TEXTURE2D_DESC staging_desc_{};
  ComPtr<wgc::IDirect3DDevice> rt_device_;
  ComPtr<wgc::IDirect3D11CaptureFramePool> pool_;
  ComPtr<wgc::IGraphicsCaptureSession> session_;
  ComPtr<FrameArrived> handler_;
  EventRegistrationToken token_{};
  bool subscribed_ = false;
  std::unique_ptr<ThreadDispatcherQueue> queue_;
  std::unique_ptr<ItemClosedWatch> closed_;
  CaptureBorder border_ = CaptureBorder::Shown;
  wgc::SizeInt32 size_{};
  std::thread thread_;
};

HRESULT FrameArrived::Invoke(wgc::IDirect3D11CaptureFramePool* pool, IInspectable*) {
  std::lock_guard lock(mutex_);
  if (target_ && pool) target_->on_frame(pool);
  return S_OK;
}

}  // namespace

Result<std::unique_ptr<FrameSource>> start_graphics_capture(const Monitor& monitor,
                                                            const DisplayInfo& info,
                                                            CaptureBorder* border) {
  auto capture = GraphicsCapture::start(monitor, info);
  if (!capture) return std::unexpected(std::move(capture.error()));
  if (border) *border = (*capture)->border();
  return std::unique_ptr<FrameSource>(std::move(*capture));
}

}  // namespace kalondra::capture::platform
