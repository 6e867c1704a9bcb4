#pragma once
// One screen image → one frame record: check, shrink to the width limit, compress to JPEG, put
// the record header in front.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "capture/frame_source.h"

namespace kalondra::media {

// `quality` 1-100 (4:2:0 chroma below 90, 4:4:4 from 90); `max_width` 0 never scales. Pure:
// reads the frame, allocates its own buffers, safe to call from any thread.
Result<std::vector<std::uint8_t>> encode_frame(const capture::RawFrame& frame,
                                               std::uint8_t quality, std::uint32_t max_width);

}  // namespace kalondra::media
