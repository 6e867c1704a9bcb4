// The viewer's VP9 decoder on a stream of arbitrary kind-16 records, one decoder for all of them
// so that inter frames meet the state earlier records left. The input is cut into records, each
// a 2-byte big-endian length and that many bytes (the last one takes what is left).
//
// A picture that comes back has its record's sizes and exactly their pixel bytes; after any
// refusal the decoder needs a keyframe, and an inter frame is refused until one decodes.
// Records whose sizes exceed 1024 x 1024 pixels are skipped to keep the executions fast: the
// limits themselves are the unit tests' concern.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/vp9.h"

using namespace kalondra::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto decoder = std::move(*Vp9Decoder::create(1));
  // Each input starts from a decoder that needs a keyframe: one refused record leaves it so, and
  // the next keyframe then starts libvpx afresh.
  static constexpr std::uint8_t kRefused[] = {kVp9FrameKind, 0, 0, 1, 0, 1, 0};
  (void)decoder->decode(kRefused);
  if (!decoder->needs_keyframe()) std::abort();

  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t length = rest.size();
    if (rest.size() >= 2) {
      length = std::min<std::size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
      rest = rest.subspan(2);
    }
    const std::span<const std::uint8_t> record = rest.first(length);
    rest = rest.subspan(length);

    auto frame = parse_vp9_record(record);
    if (frame && std::size_t{frame->width} * frame->height > 1024 * 1024) continue;
    const bool needed_keyframe = decoder->needs_keyframe();
    auto picture = decoder->decode(record);
    if (!picture) {
      if (!decoder->needs_keyframe()) std::abort();
      continue;
    }
    if (!frame || (needed_keyframe && !frame->keyframe)) std::abort();
    if (decoder->needs_keyframe()) std::abort();
    if (picture->width != frame->width || picture->height != frame->height) std::abort();
    if (picture->rgb.size() != std::size_t{frame->width} * frame->height * 3) std::abort();
  }
  return 0;
}
