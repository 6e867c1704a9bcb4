#pragma once
// Pieces of the Windows.Graphics.Capture path that can be tried apart from a running capture:
// the session's two switches, the watch on the capture item's Closed event, and the dispatcher
// queue that the event needs on the capture thread.

#include <wrl/client.h>

#include <functional>
#include <memory>

#include "base/error.h"
#include "capture/windows/capture_paths.h"
#include "capture/windows/graphics_capture_abi.h"

namespace kalondra::capture::platform {

inline constexpr const char* kNoCursorSwitch =
    "Toggling cursor capture is not supported by the Graphics Capture API on this platform.";

// Keeps the pointer out of the image (IsCursorCaptureEnabled, IGraphicsCaptureSession2, from
// Windows 10 version 2004). A session without the switch fails with kNoCursorSwitch: the
// pointer would be in every image.
Result<> hide_cursor(IInspectable* session);

// Turns the system's border around the captured monitor off where the session has the switch
// (IsBorderRequired, IGraphicsCaptureSession3, from build 20348). A session without it, or one
// that refuses it, captures with the border: Windows 10 draws it and offers no way out.
CaptureBorder hide_border(IInspectable* session);

class ItemClosedHandler;

// Calls `on_closed` whenever the item raises Closed (on the dispatcher queue of the thread that
// created the item), until the watch is destroyed. `on_closed` must not destroy the watch.
class ItemClosedWatch {
 public:
  static Result<std::unique_ptr<ItemClosedWatch>> start(wgc::IGraphicsCaptureItem* item,
                                                        std::function<void()> on_closed);
  ItemClosedWatch(const ItemClosedWatch&) = delete;
  ItemClosedWatch& operator=(const ItemClosedWatch&) = delete;
  // Unsubscribes; a call in progress on another thread finishes first, and none starts after.
  ~ItemClosedWatch();

 private:
  ItemClosedWatch() = default;

  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> item_;
  Microsoft::WRL::ComPtr<ItemClosedHandler> handler_;
  EventRegistrationToken token_{};
};

// A DispatcherQueue on the calling thread (CreateDispatcherQueueController with
// DQTYPE_THREAD_CURRENT), which runs as the thread pumps its messages. Destroy it on the same
// thread: that shuts the queue down, pumping the thread's messages until the shutdown is done.
class ThreadDispatcherQueue {
 public:
  static Result<std::unique_ptr<ThreadDispatcherQueue>> create();
  // The same through `create_controller` in place of the system's function.
  static Result<std::unique_ptr<ThreadDispatcherQueue>> create_with(
      wgc::CreateDispatcherQueueControllerFunction create_controller);
  ThreadDispatcherQueue(const ThreadDispatcherQueue&) = delete;
  ThreadDispatcherQueue& operator=(const ThreadDispatcherQueue&) = delete;
  ~ThreadDispatcherQueue();

  // Shuts the queue down now (what the destructor does), and lets the controller go; true when
  // the shutdown completed. The wait for it is bounded, in case it never does.
  bool shut_down();

 private:
  ThreadDispatcherQueue() = default;

  Microsoft::WRL::ComPtr<wgc::IDispatcherQueueController> controller_;
};

}  // namespace kalondra::capture::platform
