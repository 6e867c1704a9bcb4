// The host's exact tiles against the viewer's, on arbitrary screens, changes, sizes and record
// limits: every record the refiner gives is taken by the overlay, keeps within its limit (or
// holds a single tile), and at every moment each tile the viewer lays over a picture holds the
// host's current pixels of that tile. Once the refiner has nothing left, the viewer's picture
// is the host's, byte for byte.
//
// Input: [width u8][height u8][limit u16], then steps of 10 bytes: a rectangle [x u8][y u8]
// [width u8][height u8] (0 × 0: a new screen size, width and height from the next two bytes),
// the colour [b][g][r][x] painted over it, and [asks u8][noise u8]: how many records the
// host asks for (modulo 4) before the next step, and a byte mixed into the screen's fourth
// bytes. The first screen is a pattern made from the input itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "media/tile_overlay.h"
#include "media/tile_refiner.h"

using namespace kalondra;
using namespace kalondra::media;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The checks walk every pixel after every step; left out of the coverage they would cost most
// of each run and guide nothing.
#if defined(__clang__)
#define NOT_COVERED __attribute__((no_sanitize("coverage")))
#else
#define NOT_COVERED
#endif

NOT_COVERED capture::RawFrame pattern(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> seed) {
  const std::size_t stride = std::size_t{width} * 4 + 4;  // rows padded, as captures may be
  capture::RawFrame frame{Bytes(stride * height), stride, width, height};
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    const std::uint8_t byte = seed.empty() ? 0 : seed[i % seed.size()];
    frame.pixels[i] = static_cast<std::uint8_t>(byte + (i / 4096));  // flat stretches and detail
  }
  return frame;
}

// The host's pixels as R,G,B, and a lossy picture of them that differs in every byte.
NOT_COVERED void pictures(const capture::RawFrame& frame, Picture& exact, Picture& lossy) {
  const std::size_t size = std::size_t{frame.width} * frame.height * 3;
  for (Picture* picture : {&exact, &lossy}) {
    picture->width = frame.width;
    picture->height = frame.height;
    picture->rgb.resize(size);  // memory kept from run to run: most runs allocate nothing
  }
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint8_t* in = frame.pixels.data() + y * frame.stride + std::size_t{x} * 4;
      const std::size_t at = (std::size_t{y} * frame.width + x) * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        exact.rgb[at + c] = in[2 - c];
        lossy.rgb[at + c] = static_cast<std::uint8_t>(in[2 - c] ^ 0x01);
      }
    }
  }
}

// Lays the held tiles over the lossy picture: each tile must come out wholly the host's (held)
// or wholly lossy (not held).
NOT_COVERED void check_tiles(TileOverlay& overlay, const capture::RawFrame& frame) {
  static Picture exact, lossy, picture;
  pictures(frame, exact, lossy);
  picture.width = lossy.width;
  picture.height = lossy.height;
  picture.rgb.resize(lossy.rgb.size());
  std::memcpy(picture.rgb.data(), lossy.rgb.data(), lossy.rgb.size());
  overlay.compose(picture);
  const auto grid = TileGrid::of(frame.width, frame.height);
  if (!grid) std::abort();
  for (std::size_t index = 0; index < grid->count(); ++index) {
    const TileRect rect = grid->tile(index);
    bool all_exact = true, all_lossy = true;
    for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
      const std::size_t at = (std::size_t{y} * frame.width + rect.x) * 3;
      const std::size_t row = std::size_t{rect.width} * 3;
      all_exact =
          all_exact && std::memcmp(picture.rgb.data() + at, exact.rgb.data() + at, row) == 0;
      all_lossy =
          all_lossy && std::memcmp(picture.rgb.data() + at, lossy.rgb.data() + at, row) == 0;
    }
    if (!all_exact && !all_lossy) std::abort();
  }
}

void deliver(TileOverlay& overlay, const Bytes& record) {
  if (!overlay.apply(record)) std::abort();
}

// Counts the tiles of an exact-tiles record.
std::size_t tiles_in(const Bytes& record) {
  return static_cast<std::size_t>(record[5] << 8 | record[6]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.size() < 4) return 0;
  const std::size_t limit = std::size_t{input[2]} << 8 | input[3];
  capture::RawFrame frame = pattern(input[0] % 160 + 1, input[1] % 160 + 1, input.subspan(4));
  TileRefiner refiner;
  TileOverlay overlay;
  auto note = [&] {
    if (auto changed = refiner.note_frame(frame)) deliver(overlay, *changed);
    check_tiles(overlay, frame);  // the viewer's next picture, its size taken from it
  };
  auto ask = [&](std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) {
      auto record = refiner.next_refinement(limit);
      if (!record) return;
      if (record->size() > limit && tiles_in(*record) != 1) std::abort();
      deliver(overlay, *record);
    }
  };
  note();
  for (std::size_t at = 4; input.size() - at >= 10; at += 10) {
    const auto step = input.subspan(at, 10);
    if (step[2] == 0 && step[3] == 0) {
      frame = pattern(step[0] % 160 + 1, step[1] % 160 + 1, input.subspan(at));
    } else {
      const std::uint32_t x0 = step[0] % frame.width, y0 = step[1] % frame.height;
      const std::uint32_t x1 = std::min(frame.width, x0 + step[2]);
      const std::uint32_t y1 = std::min(frame.height, y0 + step[3]);
      for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
          std::uint8_t* p = frame.pixels.data() + y * frame.stride + std::size_t{x} * 4;
          std::copy(step.begin() + 4, step.begin() + 8, p);
        }
      }
      for (std::size_t i = 3; i < frame.pixels.size(); i += 4 * 7) frame.pixels[i] ^= step[9];
    }
    note();
    ask(step[8] % 4);
    check_tiles(overlay, frame);
  }
  ask(SIZE_MAX);
  if (refiner.pending_tiles() != 0) std::abort();
  static Picture exact, picture;
  pictures(frame, exact, picture);
  overlay.compose(picture);
  if (std::memcmp(picture.rgb.data(), exact.rgb.data(), exact.rgb.size()) != 0) std::abort();
  return 0;
}
