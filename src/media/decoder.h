#pragma once
// JPEG image → 8-bit RGB pixels, for the viewer. The image's size is read from its header and
// checked against the limit before any pixel is decoded, so a hostile header cannot make us
// allocate a huge picture.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kalondra::media {

// Largest width or height the decoder accepts.
inline constexpr std::uint32_t kMaxDecodedSide = 16384;

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t components = 0;      // bytes per pixel; 3 for RGB
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no gaps
};

// Decodes to RGB, except four-channel (CMYK) images, which keep their 4 components. Errors carry
// the library's own text (kind InvalidData); an image larger than kMaxDecodedSide in either
// direction is refused after reading only its header.
//
// The pixels are written into `reuse`, whose memory is kept when it is large enough: a buffer
// of the right size is overwritten without being cleared first.
Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> jpeg,
                                 std::vector<std::uint8_t> reuse = {});

}  // namespace kalondra::media
