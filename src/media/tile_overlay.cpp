#include "media/tile_overlay.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/fill.h"

namespace kalondra::media {

namespace {

std::uint32_t read_16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read_32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return read_16(bytes, at) << 16 | read_16(bytes, at + 2);
}

std::unexpected<Error> invalid(std::string message) {
  return fail(std::move(message), ErrorKind::InvalidData);
}

// One tile of an exact-tiles record, its data still compressed.
struct TileData {
  std::uint32_t index = 0;
  std::span<const std::uint8_t> data;
};

}  // namespace

// One inflate stream, reset for every tile (it stays where it was initialised: zlib's state
// points back at it).
struct TileOverlay::Inflater {
  Inflater() { ready = inflateInit(&stream) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }

  // Inflates `data` into `out`, which must come out exactly `expected` bytes long: the room
  // given is one byte more, so that a tile with too many pixels is told from a complete one.
  Result<> inflate_exactly(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
                           std::size_t expected) {
    if (!ready || inflateReset(&stream) != Z_OK) {
      return fail("no se pudo preparar la descompresión", ErrorKind::Other);
    }
    out.resize(expected + 1);
    stream.next_in = const_cast<Bytef*>(data.data());  // zlib does not write through it
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    const std::size_t produced = out.size() - stream.avail_out;
    out.resize(expected);
    if (produced > expected) return invalid(fill("da más de {} bytes", expected));
    if (status == Z_STREAM_END) {
      if (produced != expected) {
        return invalid(fill("da {} bytes en lugar de {}", produced, expected));
      }
      if (stream.avail_in != 0) {
        return invalid(fill("{} bytes sobrantes tras sus datos comprimidos", stream.avail_in));
      }
      return {};
    }
    if (status == Z_BUF_ERROR) return invalid("datos comprimidos incompletos");
    return invalid("datos comprimidos no válidos");
  }

  z_stream stream{};
  bool ready = false;
};

TileOverlay::TileOverlay() : inflater_(std::make_unique<Inflater>()) {}
TileOverlay::~TileOverlay() = default;

void TileOverlay::reset(std::uint32_t width, std::uint32_t height) {
  reset_width_ = width;
  reset_height_ = height;
  grid_ = TileGrid::of(width, height);
  tiles_.clear();
  is_held_.clear();
  held_ = 0;
  if (grid_) {
    tiles_.resize(grid_->count());
    is_held_.assign(grid_->count(), 0);
  }
}

Result<bool> TileOverlay::apply(std::span<const std::uint8_t> record) {
  if (record.empty()) return invalid("registro vacío");
  if (record[0] == kExactTilesKind) {
    return with_context(take_tiles(record), "registro de teselas exactas");
  }
  if (record[0] == kTilesChangedKind) {
    return with_context(drop_tiles(record), "registro de teselas cambiadas");
  }
  return invalid(fill("tipo de registro no reconocido: {}", static_cast<unsigned>(record[0])));
}

namespace {

// The grid a tile record is meant for, from its header.
Result<TileGrid> record_grid(std::span<const std::uint8_t> record) {
  if (record.size() < kTileRecordHeaderSize) return invalid("cabecera incompleta");
  const std::uint32_t width = read_16(record, 1), height = read_16(record, 3);
  auto grid = TileGrid::of(width, height);
  if (!grid) return invalid(fill("tamaño de imagen no válido: {}x{}", width, height));
  return *grid;
}

Result<> check_index(const TileGrid& grid, std::uint32_t index) {
  if (index < grid.count()) return {};
  return invalid(fill("tesela {} fuera de la cuadrícula de {} teselas", index, grid.count()));
}

}  // namespace

Result<bool> TileOverlay::drop_tiles(std::span<const std::uint8_t> record) {
  auto grid = record_grid(record);
  if (!grid) return std::unexpected(std::move(grid.error()));
  const std::size_t count = read_16(record, 5);
  if (record.size() != kTileRecordHeaderSize + 2 * count) {
    return invalid(fill("{} bytes para una lista de {} teselas",
                        record.size() - kTileRecordHeaderSize, count));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto checked = check_index(*grid, read_16(record, kTileRecordHeaderSize + 2 * i));
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  if (grid != grid_) return false;  // stale: meant for another size
  bool changed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t index = read_16(record, kTileRecordHeaderSize + 2 * i);
    if (!is_held_[index]) continue;
    is_held_[index] = 0;
    tiles_[index].clear();
    --held_;
    changed = true;
  }
  return changed;
}

Result<bool> TileOverlay::take_tiles(std::span<const std::uint8_t> record) {
  auto grid = record_grid(record);
  if (!grid) return std::unexpected(std::move(grid.error()));
  // The layout first: every tile's index and length, before anything is inflated.
  const std::size_t count = read_16(record, 5);
  std::vector<TileData> tiles;
  tiles.reserve(std::min(count, record.size() / kExactTileHeaderSize));
  std::size_t at = kTileRecordHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (record.size() - at < kExactTileHeaderSize) {
      return invalid(fill("la tesela {} de {} no cabe en el registro", i + 1, count));
    }
    const std::uint32_t index = read_16(record, at);
    const std::size_t length = read_32(record, at + 2);
    at += kExactTileHeaderSize;
    auto checked = check_index(*grid, index);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (length > record.size() - at) {
      return invalid(fill("la tesela {} dice ocupar {} bytes y solo quedan {}", index, length,
                          record.size() - at));
    }
    tiles.push_back({index, record.subspan(at, length)});
    at += length;
  }
  if (at != record.size()) {
    return invalid(fill("{} bytes sobrantes tras la última tesela", record.size() - at));
  }
  if (grid != grid_) return false;  // stale: meant for another size

  bool changed = false;
  std::vector<std::uint8_t> pixels;  // inflated apart, so that a held tile survives a failure
  for (const TileData& tile : tiles) {
    auto inflated = inflater_->inflate_exactly(tile.data, pixels, grid_->tile_bytes(tile.index));
    if (!inflated) {
      return std::unexpected(std::move(inflated.error().context(fill("tesela {}", tile.index))));
    }
    tiles_[tile.index].swap(pixels);
    if (!is_held_[tile.index]) {
      is_held_[tile.index] = 1;
      ++held_;
    }
    changed = true;
  }
  return changed;
}

std::size_t TileOverlay::compose(Picture& picture) {
  if (picture.width != reset_width_ || picture.height != reset_height_) {
    reset(picture.width, picture.height);
  }
  if (!grid_ || held_ == 0) return 0;
  const std::size_t row_bytes = std::size_t{grid_->width()} * 3;
  if (picture.rgb.size() < row_bytes * grid_->height()) return 0;
  std::size_t written = 0;
  for (std::size_t index = 0; index < tiles_.size(); ++index) {
    if (!is_held_[index]) continue;
    const TileRect rect = grid_->tile(index);
    const std::size_t tile_row = std::size_t{rect.width} * 3;
    for (std::uint32_t y = 0; y < rect.height; ++y) {
      std::memcpy(picture.rgb.data() + (rect.y + y) * row_bytes + std::size_t{rect.x} * 3,
                  tiles_[index].data() + y * tile_row, tile_row);
    }
    ++written;
  }
  return written;
}

}  // namespace kalondra::media
