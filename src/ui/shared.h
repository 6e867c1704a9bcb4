#pragma once
// What the window and the network side share in window mode: the state the screens draw, the
// latest decoded frame, and the connect form's fields. Each shared object has its own mutex,
// held only for a short copy or update and never together with another one.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/image_control.h"
#include "media/picture.h"

namespace kalondra::ui {

// One viewer of this machine's screen, as the host's window shows it.
struct Watcher {
  std::string viewer;  // its device ID
  std::string since;   // "14:03"
  bool may_control = false;
  std::string code;  // the session's verification code
  bool operator==(const Watcher&) const = default;
};

struct UiStateData {
  std::string device_id;
  std::string password;
  std::string status;       // the status line under the connect form
  std::string peer;         // the viewer's bar
  std::string viewer_code;  // the viewer session's verification code, once it is in
  // What the host lets the viewer choose about its image, and what is in force; nothing when it
  // offers no choice (the image control is not on for the session).
  std::optional<media::ImageState> image_controls;
  // Every host session that streams, in the order they started.
  std::map<std::uint64_t, Watcher> host_sessions;
  // Why the connect form of another machine cannot type this machine's password; empty: it can.
  std::string password_warning;
  bool status_is_error = false;
  bool viewing = false;
  // The devices connected to last, most recent first: the home screen offers them.
  std::vector<std::string> recent_devices;
  // The viewer's bar: what the link does (frame rate, round trip), and whether it falls behind.
  std::string link_line;
  bool link_is_behind = false;
};

struct UiState {
  std::mutex mutex;
  UiStateData data;

  UiStateData copy() {
    std::lock_guard lock(mutex);
    return data;
  }
};

// At most one image: a new one replaces one the window has not drawn yet.
struct FrameSlot {
  std::mutex mutex;
  std::optional<media::Picture> image;

  void put(media::Picture next) {
    std::lock_guard lock(mutex);
    image = std::move(next);
  }
  void clear() {
    std::lock_guard lock(mutex);
    image.reset();
  }
};

struct Rect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;

  // x <= px < x + w and y <= py < y + h.
  bool contains(double px, double py) const {
    const double left = x, top = y;
    return px >= left && px < left + w && py >= top && py < top + h;
  }
  bool operator==(const Rect&) const = default;
};

struct TextField {
  std::string text;  // UTF-8
  Rect rect;         // where the home screen last drew it
  std::size_t max_chars = 0;
  bool digits_only = false;
};

enum class Focus { None, Id, Password };

// One of the home screen's recent devices, where it was last drawn.
struct RecentChip {
  Rect rect;
  std::string id;
  bool operator==(const RecentChip&) const = default;
};

}  // namespace kalondra::ui
