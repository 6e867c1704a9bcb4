#pragma once
// A decoded frame as the viewer hands it to the window: 3 bytes per pixel (red, green, blue),
// rows top to bottom without gaps.
//
// A picture may belong to a PixelPool. When such a picture is dropped (the window's slot
// replaces it with the next one, or a session without a window discards it) its pixel memory
// goes back to the pool, and the next frame is decoded into that memory instead of into a new
// buffer that would first be allocated and cleared.
//
// Header only: the window draws pictures without linking the media library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kalondra::media {

class PixelPool;

struct Picture {
  Picture() = default;
  Picture(std::uint32_t picture_width, std::uint32_t picture_height,
          std::vector<std::uint8_t> pixels, std::shared_ptr<PixelPool> pool = nullptr)
      : width(picture_width),
        height(picture_height),
        rgb(std::move(pixels)),
        pool_(std::move(pool)) {}
  // A copy has pixel memory of its own, which belongs to no pool.
  Picture(const Picture& other) : width(other.width), height(other.height), rgb(other.rgb) {}
  Picture& operator=(const Picture& other) {
    if (this != &other) *this = Picture(other);
    return *this;
  }
  Picture(Picture&& other) noexcept = default;
  Picture& operator=(Picture&& other) noexcept;
  ~Picture() { give_back(); }

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;

 private:
  void give_back() noexcept;

  std::shared_ptr<PixelPool> pool_;  // where `rgb` goes when the picture is dropped; may be null
};

// Spare pixel buffers for the pictures of one viewer. Thread-safe: pictures are dropped on the
// window's thread or wherever the window's slot replaces them.
class PixelPool {
 public:
  // Keeps at most `limit` spare buffers.
  explicit PixelPool(std::size_t limit = 1) : limit_(limit) {
    spares_.reserve(limit);  // so that giving back never allocates
  }

  // A spare buffer (its size and bytes are whatever its last picture left), or an empty one.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::vector<std::uint8_t> pixels = std::move(spares_.back());
    spares_.pop_back();
    return pixels;
  }

  void give(std::vector<std::uint8_t> pixels) {
    std::lock_guard lock(mutex_);
    if (!closed_ && spares_.size() < limit_) spares_.push_back(std::move(pixels));
  }

  // Drops the spares; from now on what is given back is released at once.
  void close() {
    std::vector<std::vector<std::uint8_t>> spares;
    std::lock_guard lock(mutex_);
    closed_ = true;
    spares.swap(spares_);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spares_;
  bool closed_ = false;
};

inline Picture& Picture::operator=(Picture&& other) noexcept {
  if (this != &other) {
    give_back();
    width = other.width;
    height = other.height;
    rgb = std::move(other.rgb);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

inline void Picture::give_back() noexcept {
  if (pool_ && rgb.capacity() != 0) pool_->give(std::move(rgb));
  rgb = {};
  pool_.reset();
}

}  // namespace kalondra::media
