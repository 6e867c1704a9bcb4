#pragma once
// Exact tiles over a lossy stream. A lossy codec never gives back the host's own pixels (chroma
// subsampling, colour conversion rounding), so once the screen is still the host sends the
// exact pixels of its picture tile by tile, losslessly compressed, and the viewer lays them
// over every decoded picture until the host says that a tile has changed. Nothing here depends
// on the codec: the host's TileRefiner (tile_refiner.h) looks only at the frames it is given,
// the viewer's TileOverlay (tile_overlay.h) only at decoded pictures.
//
// The picture is cut into tiles of kTileSide × kTileSide pixels, numbered in raster order
// (left to right, then top to bottom); the last column and row are narrower where the size is
// not a multiple of kTileSide. A tile's pixels travel as R,G,B bytes, its rows top to bottom
// without gaps, compressed with zlib (the zlib format: header, deflate data, Adler-32).
//
// Records (every integer big-endian; width and height are the picture's size, so that a record
// meant for another size is recognised and ignored):
//
//   kind 18, exact tiles:
//     [18][width u16][height u16][count u16]
//     then `count` times: [index u16][compressed length u32][zlib data, that many bytes]
//     Each tile's data inflates to exactly tile width × tile height × 3 bytes. Nothing follows
//     the last tile.
//
//   kind 19, tiles changed:
//     [19][width u16][height u16][count u16][index u16 × count]
//     The named tiles no longer hold the pixels last sent for them: the viewer forgets its
//     exact copy of them before it shows the lossy frame that follows this record.
//
// Both kinds travel in the same ordered stream as the lossy frames, in the order the host
// produces them.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kalondra::media {

inline constexpr std::uint8_t kExactTilesKind = 18;
inline constexpr std::uint8_t kTilesChangedKind = 19;

inline constexpr std::uint32_t kTileSide = 64;
// Tile indices are 16-bit: a grid of more tiles is never refined (more than 16320 × 16320).
inline constexpr std::size_t kMaxTiles = 65535;

// [kind][width u16][height u16][count u16]
inline constexpr std::size_t kTileRecordHeaderSize = 7;
// [index u16][compressed length u32] in front of each tile of an exact-tiles record.
inline constexpr std::size_t kExactTileHeaderSize = 6;

struct TileRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The tiles of one picture size.
class TileGrid {
 public:
  // The grid of a picture of that size, or nothing when such a picture cannot be refined: a side
  // of 0 or above 65535, or more than kMaxTiles tiles.
  static std::optional<TileGrid> of(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t columns() const { return columns_; }
  std::uint32_t rows() const { return rows_; }
  std::size_t count() const { return std::size_t{columns_} * rows_; }

  // Tile `index`, which must be below count().
  TileRect tile(std::size_t index) const;
  // R,G,B bytes of tile `index` uncompressed.
  std::size_t tile_bytes(std::size_t index) const;

  bool operator==(const TileGrid&) const = default;

 private:
  TileGrid(std::uint32_t width, std::uint32_t height);

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t columns_;
  std::uint32_t rows_;
};

}  // namespace kalondra::media
