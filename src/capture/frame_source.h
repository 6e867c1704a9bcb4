#pragma once
// What a screen source hands to the frame producer, and how a source describes its display.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kalondra::capture {

// One screen image: rows of 4-byte pixels (blue, green, red, and a fourth byte whose value is
// undefined: sources leave whatever the system copied there, readers ignore it), top row first.
// `stride` is at least width * 4; bytes past a row's last pixel are padding.
struct RawFrame {
  std::vector<std::uint8_t> pixels;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DisplayInfo {
  std::uint32_t number = 0;  // device number; 0 for the test pattern
  std::uint32_t width = 0;   // 0 when it cannot be read
  std::uint32_t height = 0;
  bool primary = false;

  bool operator==(const DisplayInfo&) const = default;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;  // releasing a source stops whatever it runs

  // A new image, nothing when the screen has not changed since the last call, or an error.
  // Never blocks waiting for an image.
  virtual Result<std::optional<RawFrame>> next_frame() = 0;
  virtual DisplayInfo info() const = 0;

  // Asks the source to call `listener`, from any thread, whenever next_frame has something new
  // to say (a new image, or its end), so that its user can wait instead of asking at a fixed
  // pace. False when the source cannot tell (the default): its user then asks at its own pace.
  // Once a later call returns (an empty listener: none), the old listener is not running and is
  // never called again.
  virtual bool set_frame_listener(std::function<void()> listener) {
    (void)listener;
    return false;
  }

  // The pixel buffer of an image this source handed out, once its user is done with it: a
  // source may copy a later image into it instead of allocating. The default drops it.
  virtual void give_back(std::vector<std::uint8_t> pixels) { (void)pixels; }
};

}  // namespace kalondra::capture
