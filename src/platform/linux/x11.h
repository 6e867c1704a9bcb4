#pragma once
// Shared X11 plumbing for the Linux backends (capture, input): move-only owners for X handles
// and a process-wide error handler that records errors instead of ending the process.

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace kalondra::x11 {

// True once Xlib reported the connection lost. Such a connection is never touched again, not
// even to close it: after the loss Xlib may still hold its internal lock.
bool connection_lost(Display* display);
// Records a connection seen hung up before Xlib itself noticed.
void mark_lost(Display* display);

struct DisplayCloser {
  void operator()(Display* d) const {
    if (!connection_lost(d)) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A server-side resource (damage object, region, ...) destroyed with `Destroy(display, id)`.
template <auto Destroy>
class Resource {
 public:
  Resource() = default;
  Resource(Display* display, XID id) : display_(display), id_(id) {}
  Resource(Resource&& o) noexcept
      : display_(std::exchange(o.display_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  Resource& operator=(Resource&& o) noexcept {
    if (this != &o) {
      reset();
      display_ = std::exchange(o.display_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ~Resource() { reset(); }

  XID get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_ != 0 && !connection_lost(display_)) Destroy(display_, id_);
    id_ = 0;
  }

 private:
  Display* display_ = nullptr;
  XID id_ = 0;
};

// Opens the display named by DISPLAY; the error names it.
Result<DisplayPtr> open_display();

// The X error code that this thread's last request raised, cleared by reading (0 = none).
// Errors are recorded per thread: every connection is used by one thread at a time.
int take_error();

// Round-trips with the server and reports any X error raised since the last check.
Result<> sync_and_check(Display* display, const char* what);

}  // namespace kalondra::x11
