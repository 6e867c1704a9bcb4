// parse_vp9_record on arbitrary decrypted plaintext: what it accepts must describe the input
// exactly (kind 16, the keyframe bit, both sizes, the frame after the header), and it refuses
// everything else, the keyframe request (kind 17) among them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/vp9.h"

using namespace kalondra::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> record(data, size);
  auto frame = parse_vp9_record(record);
  if (!frame) {
    if (size > kVp9HeaderSize && data[0] == kVp9FrameKind) std::abort();
    return 0;
  }
  if (size <= kVp9HeaderSize || data[0] != kVp9FrameKind) std::abort();
  if (frame->keyframe != ((data[1] & kVp9KeyframeFlag) != 0)) std::abort();
  if (frame->width != (data[2] << 8 | data[3]) || frame->height != (data[4] << 8 | data[5])) {
    std::abort();
  }
  if (frame->data.data() != data + kVp9HeaderSize || frame->data.size() != size - kVp9HeaderSize)
    std::abort();
  if (make_keyframe_request() != std::vector<std::uint8_t>{kKeyframeRequestKind}) std::abort();
  return 0;
}
