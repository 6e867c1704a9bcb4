#pragma once
// The viewer's half of exact tiles (record layouts in tiles.h): the exact pixels the host has
// sent for tiles that have not changed since, laid over every decoded picture.
//
// Use, on the thread that decodes the lossy stream (the class is not thread-safe): apply()
// every record of kind 18 or 19 in stream order, compose() every decoded picture before it is
// shown. When apply() says the tiles held have changed and no new picture follows at once (the
// screen is still), compose the last decoded picture again and show it.
//
// Memory stays within one picture's pixels: one tile at most is held per place of the grid,
// and a tile's data may not inflate beyond its own size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "media/picture.h"
#include "media/tiles.h"

namespace kalondra::media {

class TileOverlay {
 public:
  TileOverlay();
  ~TileOverlay();
  TileOverlay(const TileOverlay&) = delete;
  TileOverlay& operator=(const TileOverlay&) = delete;

  // Forgets every tile and expects pictures of that size from now on (a size that cannot be
  // refined, TileGrid::of, holds nothing).
  void reset(std::uint32_t width, std::uint32_t height);

  // Reads one record of kind 18 or 19. Returns whether the tiles held changed. A record for a
  // size other than the current one is stale and ignored (false). Malformed records are
  // errors of kind InvalidData: a truncated record, a tile index outside the grid, a
  // compressed length beyond the record, bytes after the last tile, tile data that does not
  // inflate to exactly its tile's pixels. The layout is checked before any tile is taken; a
  // tile whose data fails is not taken, those before it in the record stay taken.
  Result<bool> apply(std::span<const std::uint8_t> record);

  // Writes every tile held over `picture` (R,G,B). A picture of another size than the current
  // one first resets the overlay to its size (holding nothing, it writes nothing). Returns the
  // number of tiles written.
  std::size_t compose(Picture& picture);

  std::uint32_t width() const { return grid_ ? grid_->width() : 0; }
  std::uint32_t height() const { return grid_ ? grid_->height() : 0; }
  std::size_t held_tiles() const { return held_; }

 private:
  struct Inflater;

  Result<bool> take_tiles(std::span<const std::uint8_t> record);
  Result<bool> drop_tiles(std::span<const std::uint8_t> record);

  std::optional<TileGrid> grid_;
  std::uint32_t reset_width_ = 0;  // the size last set, even one that cannot be refined
  std::uint32_t reset_height_ = 0;
  // Per place of the grid: its exact R,G,B rows, empty when not held (memory is kept for the
  // next tile of that place).
  std::vector<std::vector<std::uint8_t>> tiles_;
  std::vector<std::uint8_t> is_held_;
  std::size_t held_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace kalondra::media
