#pragma once
// The integer box filter that shrinks a screen image before compression. Each target pixel is
// the truncated mean of its box of source pixels (blue, green, red); alpha becomes 255.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/frame_source.h"

namespace kalondra::media {

// Target size for a source of `width` x `height` limited to `max_width` (0: no limit). Only a
// wider source is scaled; the height keeps the proportions, truncated, and is at least 1.
struct ScaledSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool scaled = false;
};
ScaledSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Shrinks the image at `pixels` (rows `stride` bytes apart, which may hold padding) to
// `target_width` x `target_height`, packed. Targets are at least 1 and at most the source size.
// The result is not zero-filled first: every byte is written.
std::unique_ptr<std::uint8_t[]> box_scale(const std::uint8_t* pixels, std::size_t stride,
                                          std::uint32_t width, std::uint32_t height,
                                          std::uint32_t target_width, std::uint32_t target_height);

// box_scale for one source and target size, its tables built once: scale() allocates nothing,
// so an encoder that keeps one for its screen's size shrinks every frame without allocating.
class BoxScaler {
 public:
  // The same limits as box_scale.
  BoxScaler(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
            std::uint32_t target_height);
  ~BoxScaler();
  BoxScaler(BoxScaler&&) noexcept;
  BoxScaler& operator=(BoxScaler&&) noexcept;

  // Writes target_width x target_height packed pixels to `out`; the source has the size given
  // at construction, rows `stride` bytes apart.
  void scale(const std::uint8_t* pixels, std::size_t stride, std::uint8_t* out);

  std::uint32_t target_width() const { return target_width_; }
  std::uint32_t target_height() const { return target_height_; }

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;  // with the row sums it works in
  std::uint32_t target_width_;
  std::uint32_t target_height_;
};

// A stream of screen images fitted to one width limit (scaled_size): an image that needs no
// shrinking is passed through, others are shrunk with a BoxScaler kept for their size, into a
// buffer kept from image to image. Not thread-safe.
class BoxFitter {
 public:
  explicit BoxFitter(std::uint32_t max_width) : max_width_(max_width) {}

  // `frame` itself, or its shrunk copy (packed, valid until the next call). `frame` must hold
  // every row its size and stride say (check_frame, encoder.h).
  const capture::RawFrame& fit(const capture::RawFrame& frame);

 private:
  std::uint32_t max_width_;
  std::optional<BoxScaler> scaler_;
  std::uint32_t source_width_ = 0;
  std::uint32_t source_height_ = 0;
  capture::RawFrame fitted_;
};

namespace detail {

// Truncating division by a fixed divisor through one multiplication. Exact for every
// numerator up to 255 * divisor, which is all a box sum can reach; divisors from 65536 on
// (boxes that large only occur with absurd scale factors) fall back to a real division.
class BoxDivisor {
 public:
  explicit BoxDivisor(std::uint64_t divisor)
      : divisor_(divisor),
        factor_(divisor < kLimit ? (std::uint64_t{1} << kShift) / divisor + 1 : 0) {}

  std::uint64_t divide(std::uint64_t sum) const {
    return factor_ != 0 ? (sum * factor_) >> kShift : sum / divisor_;
  }

 private:
  // With factor = floor(2^40 / d) + 1 the error of sum * factor / 2^40 stays below 1/d as long
  // as 255 * d * d < 2^40, i.e. for d < 65660.
  static constexpr unsigned kShift = 40;
  static constexpr std::uint64_t kLimit = 65536;
  std::uint64_t divisor_;
  std::uint64_t factor_;
};

// Tiny boxes (scale factors up to 2, boxes of at most 8 pixels) divide in 16 bits:
// ((2 * sum) * factor) >> 16 with factor = floor(2^16 / (2 * d)) + 1 is exact for every sum up
// to 255 * d while 255 * (2 * d)^2 < 2^16.
inline constexpr std::uint32_t kTinyBoxLimit = 8;
constexpr std::uint16_t tiny_box_factor(std::uint32_t divisor) {
  return static_cast<std::uint16_t>(65536 / (2 * divisor) + 1);
}
constexpr std::uint32_t tiny_box_divide(std::uint32_t sum, std::uint16_t factor) {
  return (2 * sum * factor) >> 16;
}

// Small boxes (the ordinary scale factors) divide in single precision: (sum + 0.5) / d lies at
// least 0.5 / d away from the next integer, and the float error stays below 2^-22 * 256, so
// truncating the product with the rounded inverse is exact for every d up to kSmallBoxLimit.
inline constexpr std::uint32_t kSmallBoxLimit = 2901;
inline std::uint32_t small_box_divide(std::uint32_t sum, float inverse) {
  return static_cast<std::uint32_t>((static_cast<float>(sum) + 0.5f) * inverse);
}

}  // namespace detail
}  // namespace kalondra::media
