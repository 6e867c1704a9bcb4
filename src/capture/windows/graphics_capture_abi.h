#pragma once
// The binary interfaces of Windows.Graphics.Capture that the capture path calls, declared here
// because mingw-w64 ships no header for them. Each interface lists its methods in vtable order
// after IUnknown's (and IInspectable's, where it derives from it); a method we never call still
// keeps its slot. Interface IDs and orders are those of the Windows SDK metadata
// (Windows.Graphics.Capture.winmd, Windows.Foundation.winmd, and the SDK headers
// windows.graphics.capture.interop.h and windows.graphics.directx.direct3d11.interop.h), as the
// generated Windows bindings carry them (crates/libs/windows/src/Windows/Graphics/Capture/mod.rs,
// …/Graphics/DirectX/Direct3D11/mod.rs, …/Foundation/mod.rs and
// …/Win32/System/WinRT/{Graphics/Capture,Direct3D11}/mod.rs of the Windows bindings for Rust).

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <dxgi.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <windows.h>

#include <atomic>

namespace kalondra::capture::wgc {

// "30d5a829-7fa4-4026-83bb-d75bae4ea99e" → the GUID, at compile time; anything else does not
// compile.
consteval unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  throw "not a hexadecimal digit";
}
consteval unsigned long long hex_field(const char (&text)[37], int from, int digits) {
  unsigned long long value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[from + i]);
  return value;
}
consteval GUID guid_from(const char (&text)[37]) {
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') throw "not a GUID";
  GUID g{};
  g.Data1 = static_cast<unsigned long>(hex_field(text, 0, 8));
  g.Data2 = static_cast<unsigned short>(hex_field(text, 9, 4));
  g.Data3 = static_cast<unsigned short>(hex_field(text, 14, 4));
  g.Data4[0] = static_cast<unsigned char>(hex_field(text, 19, 2));
  g.Data4[1] = static_cast<unsigned char>(hex_field(text, 21, 2));
  for (int i = 0; i < 6; ++i)
    g.Data4[2 + i] = static_cast<unsigned char>(hex_field(text, 24 + 2 * i, 2));
  return g;
}

}  // namespace kalondra::capture::wgc

// Declares interface `name` with its IID written once: MIDL_INTERFACE as the SDK spells it, and
// mingw's __CRT_UUID_DECL so that __uuidof (and with it ComPtr::As) knows the IID.
#define KALONDRA_WGC_IID_PART(iid, part) kalondra::capture::wgc::guid_from(iid).part
#define KALONDRA_WINRT_INTERFACE(name, iid)                                                   \
  namespace kalondra::capture::wgc {                                                          \
  struct name;                                                                                \
  }                                                                                           \
  __CRT_UUID_DECL(kalondra::capture::wgc::name, KALONDRA_WGC_IID_PART(iid, Data1),            \
                  KALONDRA_WGC_IID_PART(iid, Data2), KALONDRA_WGC_IID_PART(iid, Data3),       \
                  KALONDRA_WGC_IID_PART(iid, Data4[0]), KALONDRA_WGC_IID_PART(iid, Data4[1]), \
                  KALONDRA_WGC_IID_PART(iid, Data4[2]), KALONDRA_WGC_IID_PART(iid, Data4[3]), \
                  KALONDRA_WGC_IID_PART(iid, Data4[4]), KALONDRA_WGC_IID_PART(iid, Data4[5]), \
                  KALONDRA_WGC_IID_PART(iid, Data4[6]), KALONDRA_WGC_IID_PART(iid, Data4[7])) \
  MIDL_INTERFACE(iid) kalondra::capture::wgc::name

namespace kalondra::capture::wgc {

// Windows.Graphics.SizeInt32
struct SizeInt32 {
  INT32 Width;
  INT32 Height;
};

// Windows.Foundation.TimeSpan: 100-nanosecond ticks.
struct TimeSpan {
  INT64 Duration;
};

// Windows.Graphics.DirectX.DirectXPixelFormat, the one value used here.
enum DirectXPixelFormat : INT32 {
  DirectXPixelFormat_B8G8R8A8UIntNormalized = 87,
};

// Windows.Graphics.DirectX.Direct3D11.Direct3DSurfaceDescription
struct Direct3DMultisampleDescription {
  INT32 Count;
  INT32 Quality;
};
struct Direct3DSurfaceDescription {
  INT32 Width;
  INT32 Height;
  DirectXPixelFormat Format;
  Direct3DMultisampleDescription MultisampleDescription;
};

}  // namespace kalondra::capture::wgc

// COM interfaces are released through Release(), never deleted through a base pointer: none of
// them has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Windows.Foundation.IClosable (Windows.Foundation.winmd)
KALONDRA_WINRT_INTERFACE(IClosable, "30d5a829-7fa4-4026-83bb-d75bae4ea99e") : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice (Windows.Foundation.UniversalApiContract)
KALONDRA_WINRT_INTERFACE(IDirect3DDevice, "a37624ab-8d5f-4650-9d3e-9eae3d9bc670")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DSurface
KALONDRA_WINRT_INTERFACE(IDirect3DSurface, "0bf4a146-13c1-4694-bee3-7abf15eaf586")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Description(Direct3DSurfaceDescription * value) = 0;
};

// IDirect3DDxgiInterfaceAccess (windows.graphics.directx.direct3d11.interop.h): the DXGI object
// behind an IDirect3DDevice or IDirect3DSurface. A COM interface, not a Windows Runtime one.
KALONDRA_WINRT_INTERFACE(IDirect3DDxgiInterfaceAccess, "a9b3d012-3df2-4ee3-b8d1-8695f457d3c1")
    : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** object) = 0;
};

namespace kalondra::capture::wgc {
struct IItemClosedHandler;
}

// Windows.Graphics.Capture.IGraphicsCaptureItem
KALONDRA_WINRT_INTERFACE(IGraphicsCaptureItem, "79c3f95b-31f7-4ec2-a464-632ef5d30760")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING * value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32 * value) = 0;
  // Raised on the dispatcher queue of the thread that created the item, when what it names is
  // gone (a monitor unplugged).
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IItemClosedHandler * handler,
                                               EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// Windows.Foundation.TypedEventHandler<GraphicsCaptureItem, Object>: a delegate, so a COM
// interface. Its IID is the parameterised one the SDK's windows.graphics.capture.h gives,
// derived from the signature "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};
// rc(Windows.Graphics.Capture.GraphicsCaptureItem;{79c3f95b-31f7-4ec2-a464-632ef5d30760});
// cinterface(IInspectable))".
KALONDRA_WINRT_INTERFACE(IItemClosedHandler, "e9c610c0-a68c-5bd9-8021-8589346eeee2")
    : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem * sender, IInspectable * args) = 0;
};

// IGraphicsCaptureItemInterop (windows.graphics.capture.interop.h): the activation factory of
// GraphicsCaptureItem answers it. A COM interface.
KALONDRA_WINRT_INTERFACE(IGraphicsCaptureItemInterop, "3628e81b-3cac-4c60-b7f4-23ce0e0c3356")
    : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid,
                                                     void** result) = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureSession
KALONDRA_WINRT_INTERFACE(IGraphicsCaptureSession, "814e42a9-f70f-4ad7-939b-fddcc6eb880d")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureSession2 (Windows 10, version 2004)
KALONDRA_WINRT_INTERFACE(IGraphicsCaptureSession2, "2c39ae40-7d2e-5044-804e-8b6799d4cf9e")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean * value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureSession3 (Windows Server 2022 / Windows 11)
KALONDRA_WINRT_INTERFACE(IGraphicsCaptureSession3, "f2cdd966-22ae-5ea1-9596-3a289344c3be")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean * value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureSessionStatics
KALONDRA_WINRT_INTERFACE(IGraphicsCaptureSessionStatics, "2224a540-5974-49aa-b232-0882536f4cb5")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean * result) = 0;
};

// Windows.Graphics.Capture.IDirect3D11CaptureFrame
KALONDRA_WINRT_INTERFACE(IDirect3D11CaptureFrame, "fa50c623-38da-4b32-acf3-fa9734ad800e")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IDirect3DSurface * *value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan * value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32 * value) = 0;
};

namespace kalondra::capture::wgc {
struct IDirect3D11CaptureFramePool;
}

// Windows.Foundation.TypedEventHandler<Direct3D11CaptureFramePool, Object>: a delegate, so a COM
// interface. Its IID is the parameterised one the SDK's windows.graphics.capture.h gives,
// derived from the signature "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};
// rc(Windows.Graphics.Capture.Direct3D11CaptureFramePool;{24eb6d22-1975-422e-82e7-780dbd8ddf24});
// cinterface(IInspectable))".
KALONDRA_WINRT_INTERFACE(IFrameArrivedHandler, "51a947f7-79cf-5a3e-a3a5-1289cfa6dfe8")
    : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool * sender,
                                           IInspectable * args) = 0;
};

// Windows.Graphics.Capture.IDirect3D11CaptureFramePool
KALONDRA_WINRT_INTERFACE(IDirect3D11CaptureFramePool, "24eb6d22-1975-422e-82e7-780dbd8ddf24")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice * device,
                                             DirectXPixelFormat pixel_format,
                                             INT32 number_of_buffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame * *result) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IFrameArrivedHandler * handler,
                                                     EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem * item,
                                                         IGraphicsCaptureSession * *result) = 0;
  // Windows.System.DispatcherQueue; never read here.
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable * *value) = 0;
};

// Windows.Graphics.Capture.IDirect3D11CaptureFramePoolStatics2: CreateFreeThreaded raises
// FrameArrived on a worker thread instead of a dispatcher queue.
KALONDRA_WINRT_INTERFACE(IDirect3D11CaptureFramePoolStatics2,
                         "589b103f-6bbc-5df5-a991-02e28b3b66d5")
    : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(
      IDirect3DDevice * device, DirectXPixelFormat pixel_format, INT32 number_of_buffers,
      SizeInt32 size, IDirect3D11CaptureFramePool * *result) = 0;
};

// Windows.System.IDispatcherQueueController (Windows.Foundation.UniversalApiContract 5): the
// queue that CreateDispatcherQueueController puts on a thread. ShutdownQueueAsync hands out an
// IAsyncAction, read here only through IAsyncInfo (asyncinfo.h).
KALONDRA_WINRT_INTERFACE(IDispatcherQueueController, "22f34e66-50db-4e36-a98d-61c01b384d20")
    : public IInspectable {
  // Windows.System.DispatcherQueue; never read here.
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable * *value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShutdownQueueAsync(IInspectable * *operation) = 0;
};

#pragma GCC diagnostic pop

#undef KALONDRA_WINRT_INTERFACE
#undef KALONDRA_WGC_IID_PART

namespace kalondra::capture::wgc {

// Runtime class names, for RoGetActivationFactory.
inline constexpr wchar_t kGraphicsCaptureSessionClass[] =
    L"Windows.Graphics.Capture.GraphicsCaptureSession";
inline constexpr wchar_t kGraphicsCaptureItemClass[] =
    L"Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr wchar_t kFramePoolClass[] = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";

}  // namespace kalondra::capture::wgc

namespace kalondra::capture::wgc {

// dispatcherqueue.h (CoreMessaging.dll), whose mingw-w64 copy pulls in a Windows Runtime header
// that g++ does not compile.
enum DispatcherQueueThreadType : DWORD { DQTYPE_THREAD_DEDICATED = 1, DQTYPE_THREAD_CURRENT = 2 };
enum DispatcherQueueApartmentType : DWORD {
  DQTAT_COM_NONE = 0,
  DQTAT_COM_ASTA = 1,
  DQTAT_COM_STA = 2
};
struct DispatcherQueueOptions {
  DWORD dwSize;
  DispatcherQueueThreadType threadType;
  DispatcherQueueApartmentType apartmentType;
};
using CreateDispatcherQueueControllerFunction = HRESULT(WINAPI*)(DispatcherQueueOptions,
                                                                 IDispatcherQueueController**);

}  // namespace kalondra::capture::wgc

// windows.graphics.directx.direct3d11.interop.h, exported by d3d11.dll.
extern "C" HRESULT WINAPI CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* dxgi_device,
                                                               IInspectable** graphics_device);

namespace kalondra::capture::wgc {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // a COM object: Release() deletes it

// The IUnknown part of a delegate that the capture API calls, from any thread (agile):
// reference counted from 1, deleted as `Derived` by its last Release(). Derived classes keep
// their destructor private and befriend this base.
template <class Derived, class Interface>
class AgileDelegate : public Interface {
 public:
  AgileDelegate(const AgileDelegate&) = delete;
  AgileDelegate& operator=(const AgileDelegate&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(Interface) || iid == __uuidof(IUnknown) || iid == __uuidof(IAgileObject)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  AgileDelegate() = default;
  ~AgileDelegate() = default;

 private:
  std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

}  // namespace kalondra::capture::wgc
