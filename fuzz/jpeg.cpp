// The viewer's JPEG decoding on arbitrary bytes: the header check and size limit come first, so
// a hostile header cannot make it allocate a huge picture; a decoded picture must have exactly
// the pixel bytes its sizes say.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalondra::media;
  auto image = decode_jpeg(std::span(data, size));
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 || image->width > kMaxDecodedSide ||
      image->height > kMaxDecodedSide) {
    std::abort();
  }
  if (image->components != 3 && image->components != 4) std::abort();
  if (image->pixels.size() != std::size_t{image->width} * image->height * image->components) {
    std::abort();
  }
  return 0;
}
