#include "media/tiles.h"

#include <algorithm>

namespace kalondra::media {

std::optional<TileGrid> TileGrid::of(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF) return std::nullopt;
  TileGrid grid(width, height);
  if (grid.count() > kMaxTiles) return std::nullopt;
  return grid;
}

TileGrid::TileGrid(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      columns_((width + kTileSide - 1) / kTileSide),
      rows_((height + kTileSide - 1) / kTileSide) {}

TileRect TileGrid::tile(std::size_t index) const {
  const auto column = static_cast<std::uint32_t>(index % columns_);
  const auto row = static_cast<std::uint32_t>(index / columns_);
  const std::uint32_t x = column * kTileSide, y = row * kTileSide;
  return {x, y, std::min(kTileSide, width_ - x), std::min(kTileSide, height_ - y)};
}

std::size_t TileGrid::tile_bytes(std::size_t index) const {
  const TileRect rect = tile(index);
  return std::size_t{rect.width} * rect.height * 3;
}

}  // namespace kalondra::media
