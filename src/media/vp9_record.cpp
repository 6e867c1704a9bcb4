#include "base/fill.h"
#include "media/vp9.h"

namespace kalondra::media {

Result<Vp9Frame> parse_vp9_record(std::span<const std::uint8_t> record) {
  if (record.empty()) return fail("registro vacío", ErrorKind::InvalidData);
  if (record[0] != kVp9FrameKind) {
    return fail(fill("no es un fotograma VP9 sino un registro de tipo {}",
                     static_cast<unsigned>(record[0])),
                ErrorKind::InvalidData);
  }
  if (record.size() <= kVp9HeaderSize)
    return fail("fotograma VP9 demasiado corto", ErrorKind::InvalidData);
  Vp9Frame frame;
  frame.keyframe = (record[1] & kVp9KeyframeFlag) != 0;
  frame.width = static_cast<std::uint16_t>(record[2] << 8 | record[3]);
  frame.height = static_cast<std::uint16_t>(record[4] << 8 | record[5]);
  frame.data = record.subspan(kVp9HeaderSize);
  return frame;
}

std::vector<std::uint8_t> make_keyframe_request() { return {kKeyframeRequestKind}; }

}  // namespace kalondra::media
