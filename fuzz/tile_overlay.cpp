// The viewer's exact tiles on what a hostile host may send: a picture size, then a run of
// records of kinds 18 and 19 laid over a decoded picture after each. Every record is taken,
// ignored or refused with an error of kind InvalidData; the overlay never holds more tiles than
// its grid has places, and composing writes exactly the tiles it holds. A picture is composed
// at the start, after every new size and after every record that changed the tiles held.
//
// Input: [width u16][height u16] of the decoded pictures (each side taken modulo 256, plus 1),
// then steps, each [length u16] and that many bytes of one record (fewer at the end). A length
// of 0xFFFF is no record but a new picture size: the next [width u16][height u16], as above.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "media/tile_overlay.h"

using namespace kalondra;
using namespace kalondra::media;

namespace {

std::uint32_t read_16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t side(std::uint32_t value) { return value % 256 + 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.size() < 4) return 0;
  Picture picture(side(read_16(input, 0)), side(read_16(input, 2)), {});
  std::size_t at = 4;
  TileOverlay overlay;
  auto compose = [&] {
    picture.rgb.resize(std::size_t{picture.width} * picture.height * 3);
    std::memset(picture.rgb.data(), 0, picture.rgb.size());
    const std::size_t written = overlay.compose(picture);
    const auto grid = TileGrid::of(picture.width, picture.height);
    if (overlay.width() != (grid ? picture.width : 0)) std::abort();
    if (written != overlay.held_tiles()) std::abort();
    if (written > (grid ? grid->count() : 0)) std::abort();
  };
  compose();
  while (input.size() - at >= 2) {
    const std::size_t length = read_16(input, at);
    at += 2;
    if (length == 0xFFFF) {
      if (input.size() - at < 4) break;
      picture.width = side(read_16(input, at));
      picture.height = side(read_16(input, at + 2));
      at += 4;
    } else {
      const std::span<const std::uint8_t> record =
          input.subspan(at).first(std::min(length, input.size() - at));
      at += record.size();
      const std::size_t held = overlay.held_tiles();
      auto applied = overlay.apply(record);
      if (!applied && (applied.error().kind() != ErrorKind::InvalidData ||
                       applied.error().one_line().empty())) {
        std::abort();
      }
      // Only a record that says so changes what is held.
      if (applied && !*applied && overlay.held_tiles() != held) std::abort();
      if (applied && !*applied) continue;
    }
    compose();
  }
  return 0;
}
