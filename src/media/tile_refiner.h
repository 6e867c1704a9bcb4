#pragma once
// The host's half of exact tiles (record layouts in tiles.h): it keeps the last frame sent in
// the lossy stream, knows which tiles the viewer holds exactly, and produces the records that
// make a still screen converge to the host's own pixels.
//
// Use, on the thread that encodes the lossy stream (the class is not thread-safe):
//   - note_frame() for every frame encoded and sent, the very pixels the encoder was given
//     (after any scaling). A record it returns goes out before that frame's lossy record.
//   - next_refinement() once the screen has been still for a while and the link has room; each
//     record goes out as it is returned, in order with the frames, and is never dropped: the
//     refiner counts its tiles as held by the viewer from the moment it returns them. The
//     caller may stop asking at any time (a new frame came); what is left waits for the next
//     still moment.
//
// Frames are BGRX (byte 3 of each pixel is ignored). A frame of another size starts afresh
// with no tile held; so does a frame whose buffer is too small for its size and stride, or
// whose size cannot be refined (TileGrid::of), after which the refiner stays idle until a
// usable frame comes. Either way note_frame() names every tile held at the old size, so that
// the viewer drops them even if it missed the change of size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/frame_source.h"
#include "media/tiles.h"

namespace kalondra::media {

// zlib level of the exact tiles: the strongest of zlib's fast levels (1-3 share one match
// search; from 4 on it matches lazily). On a 1920 × 1080 desktop of text (bench/media,
// tiles_bench) level 3 gives 530 KB in 32 ms, level 6 7 % fewer bytes in 2.5 times the time:
// at 20 Mbit/s those bytes take 14 ms to send, the extra compression 35-50 ms. Plain R,G,B
// rows: on the same screen a palette per tile saves only 3 %, colour planes apart lose 3 %, and
// subtracting the left or upper neighbour loses 23-30 %.
inline constexpr int kTileCompressionLevel = 3;

class TileRefiner {
 public:
  TileRefiner();
  ~TileRefiner();
  TileRefiner(const TileRefiner&) = delete;
  TileRefiner& operator=(const TileRefiner&) = delete;

  // Takes `frame` as the picture the viewer is about to see lossily. Returns a tiles-changed
  // record (kind 19) naming every tile the viewer holds exactly whose pixels differ in this
  // frame (at a change of size, or an unusable frame: every held tile), or nothing when there
  // is none. Copies only the tiles that changed.
  std::optional<std::vector<std::uint8_t>> note_frame(const capture::RawFrame& frame);

  // An exact-tiles record (kind 18) of tiles of the last noted frame that the viewer does not
  // hold exactly, at most `max_bytes` long unless a single tile alone is longer (it then goes
  // alone); nothing when every tile is held or no frame is noted. Tiles of one flat colour
  // come first (a few dozen bytes each, they make whole areas exact at once), then tiles with
  // detail, each group in raster order. A tile compressed but left
  // out for lack of room is kept for the next call.
  std::optional<std::vector<std::uint8_t>> next_refinement(std::size_t max_bytes);

  // Tiles of the last noted frame that the viewer does not hold exactly (0 when idle).
  std::size_t pending_tiles() const;

  // A copy of the last noted frame, packed BGRX; nothing when idle (no frame noted, or one
  // that cannot be refined).
  std::optional<capture::RawFrame> last_frame() const;

 private:
  struct Compressor;

  void start(const capture::RawFrame& frame, const TileGrid& grid);
  bool has_detail(std::size_t index);
  bool compress_tile(std::size_t index);

  std::optional<TileGrid> grid_;
  std::vector<std::uint8_t> frame_;  // the last noted frame, BGRX, width × 4 bytes per row
  // Per tile: whether the viewer holds its current pixels exactly, and whether it is of one
  // colour (0 unknown, 1 flat, 2 detail; worked out when first needed after each change).
  std::vector<std::uint8_t> held_;
  std::vector<std::uint8_t> flat_;
  std::size_t pending_ = 0;
  // The tile compressed last that did not fit its record, with its compressed bytes.
  std::optional<std::size_t> kept_;
  std::vector<std::uint8_t> kept_data_;
  std::vector<std::uint8_t> rgb_;         // one tile's R,G,B rows before compression
  std::vector<std::uint8_t> compressed_;  // and after
  std::unique_ptr<Compressor> compressor_;
};

}  // namespace kalondra::media
