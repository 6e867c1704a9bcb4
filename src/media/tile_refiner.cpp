#include "media/tile_refiner.h"

#include <zlib.h>

#include <bit>
#include <cstring>

namespace kalondra::media {

namespace {

// The colour bytes (B, G, R) of a BGRX pixel read as one 32-bit word; byte 3 is left out.
constexpr std::uint32_t kColourMask =
    std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;

bool same_colours(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t pixels) {
  std::uint32_t diff = 0;
  for (std::uint32_t i = 0; i < pixels; ++i) {
    std::uint32_t x, y;
    std::memcpy(&x, a + std::size_t{i} * 4, 4);
    std::memcpy(&y, b + std::size_t{i} * 4, 4);
    diff |= x ^ y;
  }
  return (diff & kColourMask) == 0;
}

bool usable(const capture::RawFrame& frame) {
  const std::size_t row = std::size_t{frame.width} * 4;
  if (frame.width == 0 || frame.height == 0 || frame.stride < row) return false;
  if (frame.pixels.size() < row) return false;
  return frame.height - 1 <= (frame.pixels.size() - row) / frame.stride;
}

void put_16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_32(std::vector<std::uint8_t>& out, std::size_t value) {
  put_16(out, value >> 16 & 0xFFFF);
  put_16(out, value & 0xFFFF);
}

void set_16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> record_header(std::uint8_t kind, const TileGrid& grid) {
  std::vector<std::uint8_t> record;
  record.push_back(kind);
  put_16(record, grid.width());
  put_16(record, grid.height());
  put_16(record, 0);  // count, set once known
  return record;
}

}  // namespace

// One deflate stream, reset for every tile. zlib's state points back at its z_stream, so the
// stream stays where it was initialised.
struct TileRefiner::Compressor {
  Compressor() {
    ready =
        deflateInit2(&stream, kTileCompressionLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ready) deflateEnd(&stream);
  }

  z_stream stream{};
  bool ready = false;
};

TileRefiner::TileRefiner() : compressor_(std::make_unique<Compressor>()) {}
TileRefiner::~TileRefiner() = default;

std::size_t TileRefiner::pending_tiles() const { return pending_; }

std::optional<capture::RawFrame> TileRefiner::last_frame() const {
  if (!grid_) return std::nullopt;
  return capture::RawFrame{frame_, std::size_t{grid_->width()} * 4, grid_->width(),
                           grid_->height()};
}

std::optional<std::vector<std::uint8_t>> TileRefiner::note_frame(const capture::RawFrame& frame) {
  const std::optional<TileGrid> grid =
      usable(frame) ? TileGrid::of(frame.width, frame.height) : std::nullopt;
  if (grid_ && grid == grid_) {
    // Tile by tile: rows are compared until one differs, from there on they are copied.
    std::optional<std::vector<std::uint8_t>> changed;
    const std::size_t row_bytes = std::size_t{grid_->width()} * 4;
    for (std::size_t index = 0; index < grid_->count(); ++index) {
      const TileRect rect = grid_->tile(index);
      const std::size_t offset = std::size_t{rect.x} * 4;
      std::uint32_t y = 0;
      for (; y < rect.height; ++y) {
        const std::uint8_t* now = frame.pixels.data() + (rect.y + y) * frame.stride + offset;
        const std::uint8_t* kept = frame_.data() + (rect.y + y) * row_bytes + offset;
        if (!same_colours(now, kept, rect.width)) break;
      }
      if (y == rect.height) continue;
      for (; y < rect.height; ++y) {
        std::memcpy(frame_.data() + (rect.y + y) * row_bytes + offset,
                    frame.pixels.data() + (rect.y + y) * frame.stride + offset,
                    std::size_t{rect.width} * 4);
      }
      flat_[index] = 0;
      if (kept_ == index) kept_.reset();
      if (!held_[index]) continue;
      held_[index] = 0;
      ++pending_;
      if (!changed) changed = record_header(kTilesChangedKind, *grid_);
      put_16(*changed, index);
    }
    if (changed) set_16(*changed, 5, (changed->size() - kTileRecordHeaderSize) / 2);
    return changed;
  }

  // A new size, an unusable frame or the first frame: every tile held so far is dropped.
  std::optional<std::vector<std::uint8_t>> dropped;
  if (grid_ && pending_ < grid_->count()) {
    dropped = record_header(kTilesChangedKind, *grid_);
    for (std::size_t index = 0; index < grid_->count(); ++index) {
      if (held_[index]) put_16(*dropped, index);
    }
    set_16(*dropped, 5, grid_->count() - pending_);
  }
  grid_.reset();
  frame_.clear();
  held_.clear();
  flat_.clear();
  pending_ = 0;
  kept_.reset();
  if (grid) start(frame, *grid);
  return dropped;
}

void TileRefiner::start(const capture::RawFrame& frame, const TileGrid& grid) {
  grid_ = grid;
  const std::size_t row_bytes = std::size_t{grid.width()} * 4;
  frame_.resize(row_bytes * grid.height());
  for (std::uint32_t y = 0; y < grid.height(); ++y) {
    std::memcpy(frame_.data() + y * row_bytes, frame.pixels.data() + y * frame.stride, row_bytes);
  }
  held_.assign(grid.count(), 0);
  flat_.assign(grid.count(), 0);
  pending_ = grid.count();
}

bool TileRefiner::has_detail(std::size_t index) {
  if (flat_[index] == 0) {
    const TileRect rect = grid_->tile(index);
    const std::size_t row_bytes = std::size_t{grid_->width()} * 4;
    const std::uint8_t* first = frame_.data() + rect.y * row_bytes + std::size_t{rect.x} * 4;
    std::vector<std::uint8_t> row(std::size_t{rect.width} * 4);
    for (std::uint32_t x = 0; x < rect.width; ++x) std::memcpy(row.data() + x * 4, first, 4);
    bool flat = true;
    for (std::uint32_t y = 0; y < rect.height && flat; ++y) {
      flat = same_colours(first + y * row_bytes, row.data(), rect.width);
    }
    flat_[index] = flat ? 1 : 2;
  }
  return flat_[index] == 2;
}

bool TileRefiner::compress_tile(std::size_t index) {
  const TileRect rect = grid_->tile(index);
  const std::size_t row_bytes = std::size_t{grid_->width()} * 4;
  rgb_.resize(std::size_t{rect.width} * rect.height * 3);
  std::uint8_t* out = rgb_.data();
  for (std::uint32_t y = 0; y < rect.height; ++y) {
    const std::uint8_t* in = frame_.data() + (rect.y + y) * row_bytes + std::size_t{rect.x} * 4;
    for (std::uint32_t x = 0; x < rect.width; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  z_stream& stream = compressor_->stream;
  if (deflateReset(&stream) != Z_OK) return false;
  compressed_.resize(deflateBound(&stream, static_cast<uLong>(rgb_.size())));
  stream.next_in = rgb_.data();
  stream.avail_in = static_cast<uInt>(rgb_.size());
  stream.next_out = compressed_.data();
  stream.avail_out = static_cast<uInt>(compressed_.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return false;
  compressed_.resize(compressed_.size() - stream.avail_out);
  return true;
}

std::optional<std::vector<std::uint8_t>> TileRefiner::next_refinement(std::size_t max_bytes) {
  if (!grid_ || pending_ == 0 || !compressor_->ready) return std::nullopt;
  std::vector<std::uint8_t> record = record_header(kExactTilesKind, *grid_);
  std::size_t count = 0;
  // Adds `data` as tile `index` when it fits (the first tile always does).
  auto add = [&](std::size_t index, const std::vector<std::uint8_t>& data) {
    if (count > 0 && record.size() + kExactTileHeaderSize + data.size() > max_bytes) return false;
    put_16(record, index);
    put_32(record, data.size());
    record.insert(record.end(), data.begin(), data.end());
    held_[index] = 1;
    --pending_;
    ++count;
    return true;
  };

  if (kept_) {
    add(*kept_, kept_data_);
    kept_.reset();
  }
  bool full = false;
  for (const bool detail : {false, true}) {
    for (std::size_t index = 0; index < grid_->count() && !full && pending_ > 0; ++index) {
      if (held_[index] || has_detail(index) != detail) continue;
      if (!compress_tile(index)) {
        full = true;
      } else if (!add(index, compressed_)) {
        kept_ = index;
        kept_data_.swap(compressed_);
        full = true;
      }
    }
  }
  if (count == 0) return std::nullopt;
  set_16(record, 5, count);
  return record;
}

}  // namespace kalondra::media
