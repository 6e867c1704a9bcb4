#pragma once
// One screen image → one frame record: check, shrink to the width limit, compress to JPEG, put
// the record header in front.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "capture/frame_source.h"
#include "media/picture.h"

namespace kalondra::media {

// Room kept in the returned buffer around the frame record: `front` bytes before its first byte
// and `back` bytes after its last, for the layer below to fill (the record layer's length field
// and tag) without copying the record. Their contents are unspecified.
struct RecordRoom {
  std::size_t front = 0;
  std::size_t back = 0;
};

// A screen image an encoder can read: sizes above zero, a stride that holds a row, and pixels
// for every row (stride × height may not even fit in a size_t). Errors of kind InvalidData.
Result<> check_frame(const capture::RawFrame& frame);

// `quality` 1-100 (4:2:0 chroma below 90, 4:4:4 from 90); `max_width` 0 never scales. Pure:
// reads the frame, allocates its own buffers, safe to call from any thread. With `room`, the
// record is the returned buffer without its first room.front and last room.back bytes.
Result<std::vector<std::uint8_t>> encode_frame(const capture::RawFrame& frame, std::uint8_t quality,
                                               std::uint32_t max_width, RecordRoom room = {});

// A JPEG file of a decoded picture (R,G,B), with the same settings as encode_frame: what a viewer
// saves of a stream whose frames are not JPEG.
Result<std::vector<std::uint8_t>> encode_picture_jpeg(const Picture& picture, std::uint8_t quality);

}  // namespace kalondra::media
