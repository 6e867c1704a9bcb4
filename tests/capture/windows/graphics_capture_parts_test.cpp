// The choices inside the Windows capture paths, tried without a running capture (wine has no
// Windows.Graphics.Capture): the session's switches and the Closed watch against fake objects,
// the thread's dispatcher queue where the system has one, the GDI copy mode against windows of
// this test, and the line that says which path runs.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <asyncinfo.h>
#include <bcrypt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/displays.h"
#include "capture/monitors.h"
#include "capture/windows/capture_paths.h"
#include "capture/windows/graphics_capture_parts.h"

namespace kalondra::capture {
namespace {

using Microsoft::WRL::ComPtr;
using platform::CaptureBorder;
using platform::GdiCopy;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The IInspectable part every fake shares; Release never deletes (the fakes live on the stack).
template <class Interface>
class FakeInspectable : public Interface {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }
  ULONG references = 1;
};

// A capture session that offers the cursor switch, the border switch, both or neither.
class FakeSession final : public FakeInspectable<wgc::IGraphicsCaptureSession> {
 public:
  FakeSession(bool cursor_switch, bool border_switch, HRESULT border_answer = S_OK)
      : cursor_(this),
        border_(this),
        has_cursor_(cursor_switch),
        has_border_(border_switch),
        border_answer_(border_answer) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) ||
        iid == __uuidof(wgc::IGraphicsCaptureSession))
      *out = static_cast<wgc::IGraphicsCaptureSession*>(this);
    else if (iid == __uuidof(wgc::IGraphicsCaptureSession2) && has_cursor_)
      *out = &cursor_;
    else if (iid == __uuidof(wgc::IGraphicsCaptureSession3) && has_border_)
      *out = &border_;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StartCapture() override { return S_OK; }

  std::vector<bool> cursor_puts, border_puts;

 private:
  struct Cursor final : FakeInspectable<wgc::IGraphicsCaptureSession2> {
    explicit Cursor(FakeSession* s) : session(s) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return session->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return session->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return session->Release(); }
    HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) override {
      session->cursor_puts.push_back(value);
      return S_OK;
    }
    FakeSession* session;
  };
  struct Border final : FakeInspectable<wgc::IGraphicsCaptureSession3> {
    explicit Border(FakeSession* s) : session(s) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return session->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return session->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return session->Release(); }
    HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) override {
      session->border_puts.push_back(value);
      return session->border_answer_;
    }
    FakeSession* session;
  };

  Cursor cursor_;
  Border border_;
  bool has_cursor_, has_border_;
  HRESULT border_answer_;
};

// A capture item whose Closed event the test raises.
class FakeItem final : public FakeInspectable<wgc::IGraphicsCaptureItem> {
 public:
  explicit FakeItem(HRESULT add_answer = S_OK) : add_answer_(add_answer) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != __uuidof(IUnknown) && iid != __uuidof(IInspectable) &&
        iid != __uuidof(wgc::IGraphicsCaptureItem))
      return E_NOINTERFACE;
    *out = static_cast<wgc::IGraphicsCaptureItem*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Size(wgc::SizeInt32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Closed(wgc::IItemClosedHandler* handler,
                                       EventRegistrationToken* token) override {
    if (FAILED(add_answer_)) return add_answer_;
    subscribed = handler;  // ComPtr: holds a reference, as the system does
    token->value = 42;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) override {
    removed.push_back(token.value);
    subscribed.Reset();
    return S_OK;
  }

  // What the system does when the monitor goes away.
  void raise_closed(wgc::IItemClosedHandler* handler) { handler->Invoke(this, nullptr); }

  ComPtr<wgc::IItemClosedHandler> subscribed;
  std::vector<INT64> removed;

 private:
  HRESULT add_answer_;
};

// The shutdown of a dispatcher queue: it completes once the thread has dispatched what the queue
// posted to it, as the system's does.
class FakeShutdown final : public FakeInspectable<IAsyncInfo> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != __uuidof(IUnknown) && iid != __uuidof(IInspectable) && iid != __uuidof(IAsyncInfo))
      return E_NOINTERFACE;
    *out = static_cast<IAsyncInfo*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    MSG msg;
    *status = PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE) ? AsyncStatus::Started
                                                                       : AsyncStatus::Completed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = S_OK;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
};

class FakeController final : public FakeInspectable<wgc::IDispatcherQueueController> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != __uuidof(IUnknown) && iid != __uuidof(IInspectable) &&
        iid != __uuidof(wgc::IDispatcherQueueController))
      return E_NOINTERFACE;
    *out = static_cast<wgc::IDispatcherQueueController*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShutdownQueueAsync(IInspectable** operation) override {
    ++shutdowns;
    if (FAILED(answer)) return answer;
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);  // the queue's last work
    shutdown.AddRef();
    *operation = &shutdown;
    return S_OK;
  }
  HRESULT answer = S_OK;
  int shutdowns = 0;
  FakeShutdown shutdown;
  wgc::DispatcherQueueOptions options{};
};

FakeController* g_controller = nullptr;

HRESULT WINAPI fake_create_controller(wgc::DispatcherQueueOptions options,
                                      wgc::IDispatcherQueueController** out) {
  g_controller->options = options;
  if (FAILED(g_controller->answer) && g_controller->answer != E_UNEXPECTED)
    return g_controller->answer;
  g_controller->AddRef();
  *out = g_controller;
  return S_OK;
}

#pragma GCC diagnostic pop

// The IID of a parameterised Windows Runtime interface, as the system derives it: the SHA-1 of
// the interface namespace 11f47ad5-7b73-42c0-abae-878b1e16adee followed by the type's signature,
// shaped as a version 5 UUID. Nothing when the system has no SHA-1.
std::optional<GUID> parameterised_iid(const std::string& signature) {
  static constexpr unsigned char kNamespace[] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                                 0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  std::vector<unsigned char> input(std::begin(kNamespace), std::end(kNamespace));
  input.insert(input.end(), signature.begin(), signature.end());
  BCRYPT_ALG_HANDLE sha1 = nullptr;
  if (BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return {};
  std::array<unsigned char, 20> hash{};
  const NTSTATUS hashed =
      BCryptHash(sha1, nullptr, 0, input.data(), static_cast<ULONG>(input.size()), hash.data(), 20);
  BCryptCloseAlgorithmProvider(sha1, 0);
  if (hashed != 0) return {};
  GUID g{};
  g.Data1 = (ULONG{hash[0]} << 24) | (ULONG{hash[1]} << 16) | (ULONG{hash[2]} << 8) | hash[3];
  g.Data2 = static_cast<USHORT>((hash[4] << 8) | hash[5]);
  g.Data3 = static_cast<USHORT>((((hash[6] << 8) | hash[7]) & 0x0fff) | 0x5000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = hash[8 + i];
  g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3f) | 0x80);
  return g;
}

// The two delegates' IIDs are written down from the SDK headers; derived here from their
// signatures, a slip in either would show before any system with the interfaces runs them.
TEST(GraphicsCaptureAbiTest, DelegateIdsFollowFromTheirSignatures) {
  const std::string typed_handler = "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};";
  struct Case {
    const char* what;
    std::string signature;
    GUID ours;
  };
  const Case cases[] = {
      {"FrameArrived",
       typed_handler + "rc(Windows.Graphics.Capture.Direct3D11CaptureFramePool;"
                       "{24eb6d22-1975-422e-82e7-780dbd8ddf24});cinterface(IInspectable))",
       __uuidof(wgc::IFrameArrivedHandler)},
      {"Closed",
       typed_handler + "rc(Windows.Graphics.Capture.GraphicsCaptureItem;"
                       "{79c3f95b-31f7-4ec2-a464-632ef5d30760});cinterface(IInspectable))",
       __uuidof(wgc::IItemClosedHandler)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto derived = parameterised_iid(c.signature);
    ASSERT_TRUE(derived) << "sin SHA-1 en BCrypt";
    EXPECT_TRUE(IsEqualGUID(*derived, c.ours));
  }
}

TEST(GraphicsCaptureSwitchesTest, TheBorderIsHiddenWhereTheSessionHasTheSwitch) {
  struct Case {
    const char* what;
    bool cursor_switch, border_switch;
    HRESULT border_answer;
    bool cursor_hidden;  // hide_cursor succeeds
    CaptureBorder border;
    std::vector<bool> border_puts;
  };
  const Case cases[] = {
      {"Windows 11: both switches", true, true, S_OK, true, CaptureBorder::Hidden, {false}},
      {"Windows 10 2004 and later: no border switch",
       true,
       false,
       S_OK,
       true,
       CaptureBorder::Shown,
       {}},
      {"the border switch refused",
       true,
       true,
       E_ACCESSDENIED,
       true,
       CaptureBorder::Shown,
       {false}},
      {"before 2004: neither", false, false, S_OK, false, CaptureBorder::Shown, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSession session(c.cursor_switch, c.border_switch, c.border_answer);
    auto cursor = platform::hide_cursor(&session);
    EXPECT_EQ(cursor.has_value(), c.cursor_hidden);
    if (c.cursor_hidden) {
      EXPECT_EQ(session.cursor_puts, std::vector<bool>{false});
    } else {
      EXPECT_EQ(cursor.error().one_line(), platform::kNoCursorSwitch);
    }
    EXPECT_EQ(platform::hide_border(&session), c.border);
    EXPECT_EQ(session.border_puts, c.border_puts);
    EXPECT_EQ(session.references, 1u) << "a reference was kept or dropped";
  }
  EXPECT_EQ(platform::hide_border(nullptr), CaptureBorder::Shown);
  EXPECT_FALSE(platform::hide_cursor(nullptr));
}

TEST(ItemClosedWatchTest, CallsBackUntilDestroyedAndUnsubscribes) {
  FakeItem item;
  int closed = 0;
  auto watch = platform::ItemClosedWatch::start(&item, [&] { ++closed; });
  ASSERT_TRUE(watch) << watch.error().one_line();
  ASSERT_TRUE(item.subscribed);
  ComPtr<wgc::IItemClosedHandler> late = item.subscribed;  // a call still on its way

  item.raise_closed(item.subscribed.Get());
  EXPECT_EQ(closed, 1);

  watch->reset();
  EXPECT_EQ(item.removed, std::vector<INT64>{42});
  EXPECT_FALSE(item.subscribed);
  item.raise_closed(late.Get());  // arrives after the watch is gone: nothing is called
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(item.references, 1u) << "the watch kept a reference to the item";
}

TEST(ItemClosedWatchTest, AFailedSubscriptionIsAnError) {
  FakeItem item(E_FAIL);
  auto watch = platform::ItemClosedWatch::start(&item, [] {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().one_line().rfind("GraphicsCaptureItem.Closed falló: ", 0), 0u)
      << watch.error().one_line();
  EXPECT_TRUE(item.removed.empty());
  EXPECT_EQ(item.references, 1u);
  EXPECT_FALSE(platform::ItemClosedWatch::start(nullptr, [] {}));
}

// The queue the Closed event needs, on a thread of its own as the capture's: made, run by the
// thread's message loop, and shut down while the thread still runs.
TEST(ThreadDispatcherQueueTest, IsMadeOnTheThreadAndShutDownThere) {
  std::string failure;
  bool shut_down = false;
  std::thread thread([&] {
    auto queue = platform::ThreadDispatcherQueue::create();
    if (!queue) {
      failure = queue.error().one_line();
      return;
    }
    MSG msg;
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    shut_down = (*queue)->shut_down();
    queue->reset();  // a second shutdown, from the destructor, does nothing
  });
  thread.join();
  if (!failure.empty()) {
    // wine 8 has no CoreMessaging.dll: the capture path then falls back to GDI with this text.
    EXPECT_NE(failure.find("CreateDispatcherQueueController"), std::string::npos) << failure;
    GTEST_SKIP() << "este sistema no crea colas de despacho: " << failure;
  }
  EXPECT_TRUE(shut_down);
}

// The shutdown against a fake controller, on every way it can go: the thread's messages are
// pumped until it completes, a controller whose shutdown fails is let go at once, and a
// controller that cannot be made is an error.
TEST(ThreadDispatcherQueueTest, ShutsTheQueueDownOnEveryPath) {
  struct Case {
    const char* what;
    HRESULT answer;  // E_UNEXPECTED: made, but its shutdown fails
    bool made, completed;
  };
  const Case cases[] = {
      {"shut down", S_OK, true, true},
      {"the shutdown fails", E_UNEXPECTED, true, false},
      {"not made", E_OUTOFMEMORY, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeController controller;
    controller.answer = c.answer;
    g_controller = &controller;
    bool completed = false;
    std::string failure;
    std::thread thread([&] {
      auto queue = platform::ThreadDispatcherQueue::create_with(fake_create_controller);
      if (!queue) {
        failure = queue.error().one_line();
        return;
      }
      completed = (*queue)->shut_down();
      queue->reset();  // the destructor does not shut it down twice
    });
    thread.join();
    g_controller = nullptr;
    EXPECT_EQ(controller.options.dwSize, sizeof(wgc::DispatcherQueueOptions));
    EXPECT_EQ(controller.options.threadType, wgc::DQTYPE_THREAD_CURRENT);
    EXPECT_EQ(controller.options.apartmentType, wgc::DQTAT_COM_NONE);
    EXPECT_EQ(failure.empty(), c.made) << failure;
    if (!c.made) {
      EXPECT_EQ(failure.rfind("CreateDispatcherQueueController falló: ", 0), 0u) << failure;
      continue;
    }
    EXPECT_EQ(controller.shutdowns, 1);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(controller.references, 1u) << "the controller was not let go";
    EXPECT_EQ(controller.shutdown.references, 1u) << "the shutdown was not let go";
  }
}

TEST(GdiCopyTest, CaptureBltOnlyWhileALayeredWindowShowsOnTheMonitor) {
  const ScreenArea monitor{-1280, 0, 1280, 1024};  // left of the primary monitor
  struct Case {
    const char* what;
    std::vector<platform::ShownWindow> windows;
    GdiCopy copy;
  };
  const Case cases[] = {
      {"no windows", {}, GdiCopy::Plain},
      {"plain windows over all of it", {{{-1280, 0, 1280, 1024}, false}}, GdiCopy::Plain},
      {"a layered window inside", {{{-600, 300, 200, 100}, true}}, GdiCopy::WithLayered},
      {"a layered window on another monitor", {{{0, 0, 800, 600}, true}}, GdiCopy::Plain},
      {"a layered window touching the edge from outside",
       {{{0, 100, 50, 50}, true}},
       GdiCopy::Plain},
      {"a layered window one pixel over the edge",
       {{{-1, 100, 50, 50}, true}},
       GdiCopy::WithLayered},
      {"a layered window below the monitor", {{{-700, 1024, 50, 50}, true}}, GdiCopy::Plain},
      {"an empty layered window", {{{-600, 300, 0, 0}, true}}, GdiCopy::Plain},
      {"one layered among plain ones",
       {{{-1280, 0, 100, 100}, false}, {{-1200, 900, 30, 30}, true}, {{0, 0, 10, 10}, false}},
       GdiCopy::WithLayered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::gdi_copy_for(c.windows, monitor), c.copy);
  }
}

// A layered popup of this test over the primary monitor switches CAPTUREBLT on while it shows.
TEST(GdiCopyTest, ALayeredWindowOfThisProgramIsSeen) {
  auto list = platform::enumerate_monitors();
  ASSERT_TRUE(list) << list.error().one_line();
  ASSERT_TRUE(list->primary);
  const Monitor& primary = list->monitors[*list->primary];
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KalondraLayeredProbe";
  RegisterClassW(&wc);
  const HWND window = CreateWindowExW(
      WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"capas", WS_POPUP,
      primary.area.x + 50, primary.area.y + 50, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) GTEST_SKIP() << "no se pueden crear ventanas (wine sin pantalla X)";
  SetLayeredWindowAttributes(window, 0, 200, LWA_ALPHA);
  const GdiCopy before = platform::gdi_copy_now(primary);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  EXPECT_EQ(platform::gdi_copy_now(primary), GdiCopy::WithLayered);
  ShowWindow(window, SW_HIDE);
  EXPECT_EQ(platform::gdi_copy_now(primary), before);
  DestroyWindow(window);
  Monitor gone = primary;
  gone.handle = 0;
  EXPECT_EQ(platform::gdi_copy_now(gone), GdiCopy::Plain);
}

TEST(CapturePathLineTest, SaysHowTheScreenIsCopied) {
  struct Case {
    const char* what;
    platform::CapturePath path;
    CaptureBorder border;
    GdiCopy copy;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"graphics capture without a border", platform::CapturePath::GraphicsCapture,
       CaptureBorder::Hidden, GdiCopy::Plain, std::nullopt},
      {"graphics capture with the border", platform::CapturePath::GraphicsCapture,
       CaptureBorder::Shown, GdiCopy::Plain,
       "captura: Windows.Graphics.Capture con el borde del sistema alrededor de la pantalla (este "
       "Windows no permite quitarlo)"},
      {"gdi, plain", platform::CapturePath::Gdi, CaptureBorder::Hidden, GdiCopy::Plain,
       "captura: sin Windows.Graphics.Capture (no hay: 0x80040154), se copia la pantalla con GDI; "
       "con CAPTUREBLT solo mientras se vean ventanas en capas (ahora: no)"},
      {"gdi, with layered windows", platform::CapturePath::Gdi, CaptureBorder::Hidden,
       GdiCopy::WithLayered,
       "captura: sin Windows.Graphics.Capture (no hay: 0x80040154), se copia la pantalla con GDI; "
       "con CAPTUREBLT solo mientras se vean ventanas en capas (ahora: sí)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::StartedCapture started;
    started.path = c.path;
    started.border = c.border;
    started.gdi_copy = c.copy;
    if (c.path == platform::CapturePath::Gdi)
      started.refusal = Error("0x80040154").context("no hay");
    EXPECT_EQ(platform::capture_path_line(started), c.line);
  }
}

}  // namespace
}  // namespace kalondra::capture
