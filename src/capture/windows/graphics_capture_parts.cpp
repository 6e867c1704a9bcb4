// The session's switches, the Closed watch and the thread's dispatcher queue of the
// Windows.Graphics.Capture path (graphics_capture_parts.h).

#include "capture/windows/graphics_capture_parts.h"

#include <asyncinfo.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "capture/windows/win_text.h"

namespace kalondra::capture::platform {

using Microsoft::WRL::ComPtr;

Result<> hide_cursor(IInspectable* session) {
  ComPtr<wgc::IGraphicsCaptureSession2> cursor;
  if (!session || FAILED(session->QueryInterface(__uuidof(wgc::IGraphicsCaptureSession2),
                                                 reinterpret_cast<void**>(cursor.GetAddressOf()))))
    return fail(kNoCursorSwitch);
  const HRESULT set = cursor->put_IsCursorCaptureEnabled(false);
  if (FAILED(set))
    return fail(fill("IsCursorCaptureEnabled falló: {}", win::hresult_text(set)), ErrorKind::Io);
  return {};
}

CaptureBorder hide_border(IInspectable* session) {
  ComPtr<wgc::IGraphicsCaptureSession3> border;
  if (!session || FAILED(session->QueryInterface(__uuidof(wgc::IGraphicsCaptureSession3),
                                                 reinterpret_cast<void**>(border.GetAddressOf()))))
    return CaptureBorder::Shown;
  return SUCCEEDED(border->put_IsBorderRequired(false)) ? CaptureBorder::Hidden
                                                        : CaptureBorder::Shown;
}

// The Closed delegate; detach() ends its calls to the watch's function.
class ItemClosedHandler final
    : public wgc::AgileDelegate<ItemClosedHandler, wgc::IItemClosedHandler> {
 public:
  explicit ItemClosedHandler(std::function<void()> on_closed) : on_closed_(std::move(on_closed)) {}

  HRESULT STDMETHODCALLTYPE Invoke(wgc::IGraphicsCaptureItem*, IInspectable*) override {
    std::lock_guard lock(mutex_);
    if (on_closed_) on_closed_();
    return S_OK;
  }

  void detach() {
    std::lock_guard lock(mutex_);
    on_closed_ = nullptr;
  }

 private:
  friend class wgc::AgileDelegate<ItemClosedHandler, wgc::IItemClosedHandler>;
  ~ItemClosedHandler() = default;

  std::mutex mutex_;
  std::function<void()> on_closed_;
};

Result<std::unique_ptr<ItemClosedWatch>> ItemClosedWatch::start(wgc::IGraphicsCaptureItem* item,
                                                                std::function<void()> on_closed) {
  if (!item) return fail("GraphicsCaptureItem.Closed: no hay elemento", ErrorKind::Io);
  auto watch = std::unique_ptr<ItemClosedWatch>(new ItemClosedWatch);
  watch->handler_.Attach(new ItemClosedHandler(std::move(on_closed)));
  const HRESULT added = item->add_Closed(watch->handler_.Get(), &watch->token_);
  if (FAILED(added)) {
    watch->handler_->detach();
    watch->handler_.Reset();
    return fail(fill("GraphicsCaptureItem.Closed falló: {}", win::hresult_text(added)),
                ErrorKind::Io);
  }
  watch->item_ = item;
  return watch;
}

ItemClosedWatch::~ItemClosedWatch() {
  if (!handler_) return;
  handler_->detach();
  if (item_) item_->remove_Closed(token_);  // errors while stopping are ignored
}

Result<std::unique_ptr<ThreadDispatcherQueue>> ThreadDispatcherQueue::create() {
  // CoreMessaging.dll is looked up when needed, so that a system without it still starts the
  // program (and copies the screen with GDI), and only in the system folder.
  const HMODULE library =
      LoadLibraryExW(L"CoreMessaging.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const auto create_controller =
      library
          ? reinterpret_cast<wgc::CreateDispatcherQueueControllerFunction>(
                reinterpret_cast<void*>(GetProcAddress(library, "CreateDispatcherQueueController")))
          : nullptr;
  if (!create_controller)
    return fail("CreateDispatcherQueueController no existe en este sistema (CoreMessaging.dll)",
                ErrorKind::Io);
  return create_with(create_controller);
}

Result<std::unique_ptr<ThreadDispatcherQueue>> ThreadDispatcherQueue::create_with(
    wgc::CreateDispatcherQueueControllerFunction create_controller) {
  const wgc::DispatcherQueueOptions options{sizeof(wgc::DispatcherQueueOptions),
                                            wgc::DQTYPE_THREAD_CURRENT, wgc::DQTAT_COM_NONE};
  auto queue = std::unique_ptr<ThreadDispatcherQueue>(new ThreadDispatcherQueue);
  const HRESULT made = create_controller(options, queue->controller_.GetAddressOf());
  if (FAILED(made) || !queue->controller_)
    return fail(fill("CreateDispatcherQueueController falló: {}", win::hresult_text(made)),
                ErrorKind::Io);
  return queue;
}

bool ThreadDispatcherQueue::shut_down() {
  if (!controller_) return true;
  ComPtr<IInspectable> operation;
  ComPtr<IAsyncInfo> info;
  bool done = false;
  if (SUCCEEDED(controller_->ShutdownQueueAsync(operation.GetAddressOf())) && operation &&
      SUCCEEDED(operation.As(&info))) {
    // The queue finishes its work as this thread dispatches; the limit only guards against a
    // shutdown that never completes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      AsyncStatus status = AsyncStatus::Started;
      if (FAILED(info->get_Status(&status)) || status != AsyncStatus::Started) {
        done = status == AsyncStatus::Completed;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }
  controller_.Reset();
  return done;
}

ThreadDispatcherQueue::~ThreadDispatcherQueue() { shut_down(); }

}  // namespace kalondra::capture::platform
