#pragma once
// The one-slot hand-over between a capture thread and the frame producer: the capture thread
// offers without waiting (the new image is dropped while the slot is full), the producer takes
// without waiting. Once the capture thread closes its side, an empty slot reads as an error.

#include <mutex>
#include <optional>

#include "capture/frame_source.h"

namespace kalondra::capture {

class ImageSlot {
 public:
  // False when the slot was full and `frame` was dropped.
  bool offer(RawFrame&& frame) {
    std::lock_guard lock(mutex_);
    if (image_) return false;
    image_ = std::move(frame);
    return true;
  }

  // The waiting image, nothing when the slot is empty, an error once the sender is gone.
  Result<std::optional<RawFrame>> take() {
    std::lock_guard lock(mutex_);
    if (image_) {
      std::optional<RawFrame> out = std::move(image_);
      image_.reset();
      return out;
    }
    if (sender_closed_) return fail("el hilo de captura terminó");
    return std::optional<RawFrame>();
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::optional<RawFrame> image_;
  bool sender_closed_ = false;
};

}  // namespace kalondra::capture
