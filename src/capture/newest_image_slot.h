#pragma once
// The one-slot hand-over between a capture thread and the frame producer, which keeps the
// NEWEST image: put() replaces an image still waiting, so once the screen is still the producer
// always ends up with the last image the capture thread put. Neither side ever waits for the
// other. Once the capture thread closes its side, an empty slot reads as an error.
//
// A listener, when set, is called after every put() and after the close, on the capture
// thread: the producer's wake-up.
//
// Pixel buffers go round instead of being allocated for every image: the buffer of a replaced
// image and the buffers the producer gives back are kept as spares (at most kSpares), and the
// capture thread copies its next image into one of them.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/frame_source.h"

namespace kalondra::capture {

class NewestImageSlot {
 public:
  static constexpr std::size_t kSpares = 2;

  NewestImageSlot() { spares_.reserve(kSpares); }  // so that keeping a spare never allocates

  // Puts `frame` in the slot; an image still waiting there is replaced (its buffer kept as a
  // spare). Then calls the listener.
  void put(RawFrame&& frame) {
    std::vector<std::uint8_t> dropped;
    {
      std::lock_guard lock(mutex_);
      if (image_) keep_spare(std::move(image_->pixels), dropped);
      image_ = std::move(frame);
    }
    notify();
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

  // After the last put(). Calls the listener, so that a producer waiting for an image looks
  // again and finds the end.
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    notify();
  }

  // Replaces the listener (an empty one: none). Once this returns, the old listener is not
  // running and is never called again.
  void set_listener(std::function<void()> listener) {
    std::function<void()> old;
    std::lock_guard lock(listener_mutex_);
    old.swap(listener_);
    listener_ = std::move(listener);
  }

  // The buffer of an image taken from this slot, once its user is done with it.
  void give_back(std::vector<std::uint8_t> pixels) {
    std::vector<std::uint8_t> dropped;
    std::lock_guard lock(mutex_);
    keep_spare(std::move(pixels), dropped);
  }

  // A spare buffer (its size and bytes are whatever its last image left), or an empty one.
  std::vector<std::uint8_t> spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::vector<std::uint8_t> out = std::move(spares_.back());
    spares_.pop_back();
    return out;
  }

 private:
  // Under mutex_. What does not fit goes to `dropped`, freed by the caller after the lock.
  void keep_spare(std::vector<std::uint8_t>&& pixels, std::vector<std::uint8_t>& dropped) {
    if (pixels.capacity() == 0) return;
    if (spares_.size() < kSpares)
      spares_.push_back(std::move(pixels));
    else
      dropped = std::move(pixels);
  }

  void notify() {
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_();
  }

  std::mutex mutex_;
  std::optional<RawFrame> image_;
  bool sender_closed_ = false;
  std::vector<std::vector<std::uint8_t>> spares_;
  std::mutex listener_mutex_;  // held while the listener runs
  std::function<void()> listener_;
};

}  // namespace kalondra::capture
