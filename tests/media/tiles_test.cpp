#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "media/tile_overlay.h"
#include "media/tile_refiner.h"
#include "media/tiles.h"

namespace kalondra::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::RawFrame;

TEST(TileGrid, CutsPicturesIntoTilesOfSixtyFourPixels) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t columns, rows;  // 0, 0: cannot be refined
    TileRect last;
  };
  const Case cases[] = {
      {1, 1, 1, 1, {0, 0, 1, 1}},
      {64, 64, 1, 1, {0, 0, 64, 64}},
      {65, 64, 2, 1, {64, 0, 1, 64}},
      {300, 170, 5, 3, {256, 128, 44, 42}},
      {1920, 1080, 30, 17, {1856, 1024, 64, 56}},
      {16320, 16320, 255, 255, {16256, 16256, 64, 64}},  // 65025 tiles
      {65535, 64, 1024, 1, {65472, 0, 63, 64}},
      {0, 10, 0, 0, {}},
      {10, 0, 0, 0, {}},
      {65536, 1, 0, 0, {}},
      {16384, 16384, 0, 0, {}},  // 65536 tiles: one more than an index can name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto grid = TileGrid::of(c.width, c.height);
    if (c.columns == 0) {
      EXPECT_FALSE(grid);
      continue;
    }
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->columns(), c.columns);
    EXPECT_EQ(grid->rows(), c.rows);
    const TileRect last = grid->tile(grid->count() - 1);
    EXPECT_EQ(last.x, c.last.x);
    EXPECT_EQ(last.y, c.last.y);
    EXPECT_EQ(last.width, c.last.width);
    EXPECT_EQ(last.height, c.last.height);
    EXPECT_EQ(grid->tile_bytes(grid->count() - 1), std::size_t{c.last.width} * c.last.height * 3);
  }
}

// A small desktop: a gradient band on top, text strokes on white and on a dark ground, and a
// dark corner without text whose two tiles (9 and 14 of the 5 × 3 grid) are of one colour.
// Rows are padded and byte 3 of each pixel is noise, as a screen capture may leave them.
constexpr std::uint32_t kWidth = 300, kHeight = 170;

RawFrame desktop(std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
  RawFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = std::size_t{width} * 4 + 12;
  frame.pixels.resize(frame.stride * height);
  std::uint32_t noise = 7;
  for (std::uint8_t& byte : frame.pixels)
    byte = static_cast<std::uint8_t>(noise = noise * 1103515245u + 12345u);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t r = 255, g = 255, b = 255;
      if (x >= width / 2) r = 30, g = 32, b = 36;
      if (y < 20) {
        r = static_cast<std::uint8_t>(x * 255 / width), g = static_cast<std::uint8_t>(y * 10),
        b = 128;
      } else if (x < 250 && y < 150 && y % 16 < 10 && (x / 9) % 7 != 0 &&
                 ((x * 7 + y * 3) % 11 < 3 || x % 9 == 2)) {
        if (x < width / 2) {
          r = 20, g = 60, b = static_cast<std::uint8_t>(170 + y % 3);
        } else {
          r = 220, g = 200, b = 80;
        }
      }
      std::uint8_t* p = frame.pixels.data() + y * frame.stride + x * 4;
      p[0] = b, p[1] = g, p[2] = r;
    }
  }
  return frame;
}

Picture host_picture(const RawFrame& frame) {
  Picture picture(frame.width, frame.height, Bytes(std::size_t{frame.width} * frame.height * 3));
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint8_t* in = frame.pixels.data() + y * frame.stride + x * 4;
      std::uint8_t* out = picture.rgb.data() + (std::size_t{y} * frame.width + x) * 3;
      out[0] = in[2], out[1] = in[1], out[2] = in[0];
    }
  }
  return picture;
}

// What a lossy codec might make of it: every byte off by up to 3.
Picture lossy(const Picture& exact, std::uint32_t seed = 1) {
  Picture picture = exact;
  for (std::uint8_t& byte : picture.rgb) {
    seed = seed * 1103515245u + 12345u;
    const int off = static_cast<int>(seed >> 16 & 7) - 3;
    byte = static_cast<std::uint8_t>(std::clamp(byte + (off == 0 ? 1 : off), 0, 255));
  }
  return picture;
}

void set_pixel(RawFrame& frame, std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g,
               std::uint8_t r) {
  std::uint8_t* p = frame.pixels.data() + y * frame.stride + x * 4;
  p[0] = b, p[1] = g, p[2] = r;
}

std::uint32_t u16(const Bytes& record, std::size_t at) {
  return static_cast<std::uint32_t>(record.at(at) << 8 | record.at(at + 1));
}

// The tile indices a record names, read with this test's own reading of the layout.
std::vector<std::uint32_t> indices(const Bytes& record) {
  std::vector<std::uint32_t> out;
  const std::uint32_t count = u16(record, 5);
  std::size_t at = kTileRecordHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    out.push_back(u16(record, at));
    if (record[0] == kTilesChangedKind) {
      at += 2;
    } else {
      at += kExactTileHeaderSize + (std::size_t{u16(record, at + 2)} << 16 | u16(record, at + 4));
    }
  }
  EXPECT_EQ(at, record.size());
  return out;
}

// Every record the refiner has to give, in chunks of at most `max_bytes`.
std::vector<Bytes> refine_all(TileRefiner& refiner, std::size_t max_bytes) {
  std::vector<Bytes> records;
  while (auto record = refiner.next_refinement(max_bytes)) {
    records.push_back(std::move(*record));
    if (records.size() > 10000) break;
  }
  return records;
}

// Pixels of `tile` (of the 300 × 170 grid) equal in both pictures.
bool same_tile(const Picture& a, const Picture& b, std::size_t tile) {
  const TileRect rect = TileGrid::of(a.width, a.height)->tile(tile);
  for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
    const std::size_t at = (std::size_t{y} * a.width + rect.x) * 3;
    if (!std::equal(a.rgb.begin() + at, a.rgb.begin() + at + rect.width * 3, b.rgb.begin() + at)) {
      return false;
    }
  }
  return true;
}

class TilesTest : public testing::Test {
 protected:
  // Hands every record to the overlay, which must take it.
  void deliver(const std::vector<Bytes>& records) {
    for (const Bytes& record : records) {
      auto applied = overlay.apply(record);
      ASSERT_TRUE(applied) << applied.error().one_line();
    }
  }

  RawFrame frame = desktop();
  Picture exact = host_picture(frame);
  TileRefiner refiner;
  TileOverlay overlay;
};

TEST_F(TilesTest, StillScreenConvergesToTheHostsPixels) {
  ASSERT_FALSE(refiner.note_frame(frame));
  Picture picture = lossy(exact);
  EXPECT_EQ(overlay.compose(picture), 0u);  // takes the picture's size
  EXPECT_NE(picture.rgb, exact.rgb);

  const std::vector<Bytes> records = refine_all(refiner, 4096);
  EXPECT_GT(records.size(), 1u);
  deliver(records);
  EXPECT_EQ(refiner.pending_tiles(), 0u);
  EXPECT_FALSE(refiner.next_refinement(4096));
  EXPECT_EQ(overlay.held_tiles(), 15u);

  picture = lossy(exact, 2);
  EXPECT_EQ(overlay.compose(picture), 15u);
  EXPECT_EQ(picture.rgb, exact.rgb);
  // The next lossy frame of the same still screen comes out exact as well.
  ASSERT_FALSE(refiner.note_frame(frame));
  picture = lossy(exact, 3);
  overlay.compose(picture);
  EXPECT_EQ(picture.rgb, exact.rgb);
}

TEST_F(TilesTest, ChangedTilesAreDroppedThenRefinedAgain) {
  refiner.note_frame(frame);
  Picture first = lossy(exact);
  overlay.compose(first);
  deliver(refine_all(refiner, 32768));

  // Tile 1 and tile 7 change; tile 3 only in the ignored fourth byte of its pixels.
  set_pixel(frame, 70, 5, 1, 2, 3);
  set_pixel(frame, 150, 100, 9, 9, 9);
  frame.pixels[10 * frame.stride + 200 * 4 + 3] ^= 0xFF;
  const Picture changed_exact = host_picture(frame);
  auto dropped = refiner.note_frame(frame);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)[0], kTilesChangedKind);
  EXPECT_EQ(u16(*dropped, 1), kWidth);
  EXPECT_EQ(u16(*dropped, 3), kHeight);
  EXPECT_EQ(indices(*dropped), (std::vector<std::uint32_t>{1, 7}));
  EXPECT_EQ(refiner.pending_tiles(), 2u);

  auto applied = overlay.apply(*dropped);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_EQ(overlay.held_tiles(), 13u);
  const Picture lossy_changed = lossy(changed_exact, 5);
  Picture picture = lossy_changed;
  EXPECT_EQ(overlay.compose(picture), 13u);
  for (std::size_t tile = 0; tile < 15; ++tile) {
    SCOPED_TRACE(tile);
    const bool was_dropped = tile == 1 || tile == 7;
    EXPECT_EQ(same_tile(picture, lossy_changed, tile), was_dropped);
    EXPECT_EQ(same_tile(picture, changed_exact, tile), !was_dropped);
  }

  const std::vector<Bytes> again = refine_all(refiner, 32768);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(indices(again[0]), (std::vector<std::uint32_t>{1, 7}));
  deliver(again);
  picture = lossy_changed;
  overlay.compose(picture);
  EXPECT_EQ(picture.rgb, changed_exact.rgb);
  // A second note of the same frame finds nothing changed.
  EXPECT_FALSE(refiner.note_frame(frame));
}

TEST_F(TilesTest, OnlyTilesTheViewerHoldsAreNamed) {
  refiner.note_frame(frame);
  auto record = refiner.next_refinement(1);  // one tile: the first of one colour
  ASSERT_TRUE(record);
  EXPECT_EQ(indices(*record), (std::vector<std::uint32_t>{9}));

  set_pixel(frame, 100, 100, 0, 0, 0);  // tile 6, not sent yet
  EXPECT_FALSE(refiner.note_frame(frame));
  set_pixel(frame, 270, 100, 0, 0, 0);  // tile 9, sent
  auto dropped = refiner.note_frame(frame);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(indices(*dropped), (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(refiner.pending_tiles(), 15u);
}

TEST_F(TilesTest, TilesOfOneColourComeBeforeThoseWithDetail) {
  refiner.note_frame(frame);
  const std::vector<Bytes> records = refine_all(refiner, 1 << 20);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(indices(records[0]),
            (std::vector<std::uint32_t>{9, 14, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13}));
  // A tile of one colour that gains detail moves to the back.
  set_pixel(frame, 280, 150, 0, 0, 0);
  set_pixel(frame, 10, 10, 0, 0, 0);
  set_pixel(frame, 280, 100, 0, 0, 0);
  refiner.note_frame(frame);
  const std::vector<Bytes> again = refine_all(refiner, 1 << 20);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(indices(again[0]), (std::vector<std::uint32_t>{0, 9, 14}));
}

TEST_F(TilesTest, ChunksKeepWithinTheirSizeUnlessOneTileIsLarger) {
  refiner.note_frame(frame);
  std::size_t whole = 0;  // all tiles in one record
  for (const Bytes& record : refine_all(refiner, 1 << 20)) whole = record.size();
  for (const std::size_t max_bytes : {std::size_t{1}, std::size_t{300}, std::size_t{2000},
                                      std::size_t{5000}, std::size_t{32768}}) {
    SCOPED_TRACE(max_bytes);
    TileRefiner chunked;
    chunked.note_frame(frame);
    std::multiset<std::uint32_t> sent;
    std::size_t total = 0;
    for (const Bytes& record : refine_all(chunked, max_bytes)) {
      const std::vector<std::uint32_t> tiles = indices(record);
      EXPECT_TRUE(record.size() <= max_bytes || tiles.size() == 1) << record.size();
      sent.insert(tiles.begin(), tiles.end());
      total += record.size() - kTileRecordHeaderSize;
    }
    EXPECT_EQ(sent.size(), 15u);
    EXPECT_EQ(std::set<std::uint32_t>(sent.begin(), sent.end()).size(), 15u);  // each once
    EXPECT_EQ(total, whole - kTileRecordHeaderSize);  // the same tiles, differently cut
  }
}

TEST_F(TilesTest, TileLeftOutForLackOfRoomIsNotSentStale) {
  refiner.note_frame(frame);
  Picture first = lossy(exact);
  overlay.compose(first);
  auto record = refiner.next_refinement(1);  // tile 9 goes, tile 14 is compressed and kept
  ASSERT_TRUE(record);
  ASSERT_EQ(indices(*record), (std::vector<std::uint32_t>{9}));
  deliver({*record});
  set_pixel(frame, 280, 150, 0, 0, 255);  // tile 14 changes while kept
  EXPECT_FALSE(refiner.note_frame(frame));
  deliver(refine_all(refiner, 1));
  Picture picture = lossy(host_picture(frame));
  overlay.compose(picture);
  EXPECT_EQ(picture.rgb, host_picture(frame).rgb);
}

TEST_F(TilesTest, SizeChangeStartsAfresh) {
  refiner.note_frame(frame);
  Picture picture = lossy(exact);
  overlay.compose(picture);
  const std::vector<Bytes> old_size = refine_all(refiner, 2000);
  deliver({old_size.begin(), old_size.end() - 1});  // the last chunk is still on its way
  const std::size_t held = overlay.held_tiles();
  ASSERT_GT(held, 0u);

  // The host says every tile held at the old size is gone, even though a viewer that sees the
  // new size would forget them anyway.
  const RawFrame small = desktop(130, 70);
  auto dropped = refiner.note_frame(small);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(u16(*dropped, 1), kWidth);
  EXPECT_EQ(indices(*dropped).size(), 15u);
  EXPECT_EQ(refiner.pending_tiles(), 6u);

  // The viewer meets the new size in a picture; the old size's last chunk arrives late.
  const Picture small_exact = host_picture(small);
  Picture small_picture = lossy(small_exact);
  EXPECT_EQ(overlay.compose(small_picture), 0u);
  EXPECT_EQ(overlay.width(), 130u);
  EXPECT_EQ(overlay.held_tiles(), 0u);
  for (const Bytes& stale : {old_size.back(), *dropped}) {
    auto applied = overlay.apply(stale);
    ASSERT_TRUE(applied) << applied.error().one_line();
    EXPECT_FALSE(*applied);
  }
  EXPECT_EQ(overlay.held_tiles(), 0u);

  const std::vector<Bytes> new_size = refine_all(refiner, 2000);
  for (const Bytes& record : new_size) EXPECT_EQ(u16(record, 1), 130u);
  deliver(new_size);
  small_picture = lossy(small_exact);
  EXPECT_EQ(overlay.compose(small_picture), 6u);
  EXPECT_EQ(small_picture.rgb, small_exact.rgb);
}

TEST_F(TilesTest, UnusableFrameDropsEverythingAndIdles) {
  refiner.note_frame(frame);
  deliver(refine_all(refiner, 32768));
  RawFrame truncated = frame;
  truncated.pixels.resize(truncated.pixels.size() - 20);  // the last row is short
  auto dropped = refiner.note_frame(truncated);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(indices(*dropped).size(), 15u);
  EXPECT_EQ(refiner.pending_tiles(), 0u);
  EXPECT_FALSE(refiner.next_refinement(32768));
  // Back to a good frame of the same size: nothing is held, everything is sent again.
  EXPECT_FALSE(refiner.note_frame(frame));
  EXPECT_EQ(refiner.pending_tiles(), 15u);

  for (RawFrame bad : {RawFrame{{}, 0, 0, 0}, RawFrame{Bytes(64), 8, 4, 4}}) {
    SCOPED_TRACE(bad.width);
    TileRefiner fresh;
    EXPECT_FALSE(fresh.note_frame(bad));
    EXPECT_FALSE(fresh.next_refinement(32768));
  }
}

// Malformed records, each built from these pieces.
Bytes header(std::uint8_t kind, std::uint32_t width, std::uint32_t height, std::uint32_t count) {
  return {kind,
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count)};
}

Bytes zlib(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 3), Z_OK);
  out.resize(size);
  return out;
}

Bytes tile(std::uint32_t index, const Bytes& data, std::size_t claimed_length) {
  Bytes out{static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(claimed_length >> 24),
            static_cast<std::uint8_t>(claimed_length >> 16),
            static_cast<std::uint8_t>(claimed_length >> 8),
            static_cast<std::uint8_t>(claimed_length)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes tile(std::uint32_t index, const Bytes& data) { return tile(index, data, data.size()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TileOverlay, RefusesMalformedRecords) {
  // For a 100 × 70 picture: tiles 0 (64 × 64), 1 (36 × 64), 2 (64 × 6), 3 (36 × 6).
  const Bytes corner(36 * 6 * 3, 0x5A);
  const Bytes good = zlib(corner);
  Bytes bad_header = good;
  bad_header[1] ^= 0x01;  // the header's check bits no longer add up
  Bytes bad_checksum = good;
  bad_checksum.back() ^= 0x01;
  const Bytes short_of_a_byte = zlib(Bytes(corner.size() - 1, 0x5A));
  const Bytes byte_too_many = zlib(Bytes(corner.size() + 1, 0x5A));
  const Bytes cut = Bytes(good.begin(), good.end() - 3);     // the Adler-32 incomplete
  const Bytes bomb = zlib(Bytes(std::size_t{64} << 20, 0));  // 64 MiB in about 64 KiB
  struct Case {
    std::string name;
    Bytes record;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "registro vacío"},
      {"unknown kind", {20, 0, 100, 0, 70, 0, 0}, "tipo de registro no reconocido: 20"},
      {"short header", {18, 0, 100, 0, 70, 0}, "registro de teselas exactas: cabecera incompleta"},
      {"short header 19", {19, 0, 100}, "registro de teselas cambiadas: cabecera incompleta"},
      {"zero width", header(18, 0, 70, 0),
       "registro de teselas exactas: tamaño de imagen no válido: 0x70"},
      {"too many tiles", header(19, 16384, 16384, 0),
       "registro de teselas cambiadas: tamaño de imagen no válido: 16384x16384"},
      {"list too short", header(19, 100, 70, 2) + Bytes{0, 1},
       "registro de teselas cambiadas: 2 bytes para una lista de 2 teselas"},
      {"list too long", header(19, 100, 70, 1) + Bytes{0, 1, 0},
       "registro de teselas cambiadas: 3 bytes para una lista de 1 teselas"},
      {"changed outside grid", header(19, 100, 70, 2) + Bytes{0, 1, 0, 4},
       "registro de teselas cambiadas: tesela 4 fuera de la cuadrícula de 4 teselas"},
      {"exact outside grid", header(18, 100, 70, 1) + tile(0xFFFF, good),
       "registro de teselas exactas: tesela 65535 fuera de la cuadrícula de 4 teselas"},
      {"count beyond record", header(18, 100, 70, 2) + tile(3, good),
       "registro de teselas exactas: la tesela 2 de 2 no cabe en el registro"},
      {"tile header cut", header(18, 100, 70, 1) + Bytes{0, 3, 0, 0},
       "registro de teselas exactas: la tesela 1 de 1 no cabe en el registro"},
      {"length beyond record", header(18, 100, 70, 1) + tile(3, good, good.size() + 1),
       "registro de teselas exactas: la tesela 3 dice ocupar " + std::to_string(good.size() + 1) +
           " bytes y solo quedan " + std::to_string(good.size())},
      {"huge length", header(18, 100, 70, 1) + tile(3, good, 0xFFFFFFFF),
       "registro de teselas exactas: la tesela 3 dice ocupar 4294967295 bytes y solo quedan " +
           std::to_string(good.size())},
      {"bytes after last tile", header(18, 100, 70, 1) + tile(3, good) + Bytes{0},
       "registro de teselas exactas: 1 bytes sobrantes tras la última tesela"},
      {"too few pixels", header(18, 100, 70, 1) + tile(3, short_of_a_byte),
       "registro de teselas exactas: tesela 3: da 647 bytes en lugar de 648"},
      {"too many pixels", header(18, 100, 70, 1) + tile(3, byte_too_many),
       "registro de teselas exactas: tesela 3: da más de 648 bytes"},
      {"zlib bomb", header(18, 100, 70, 1) + tile(3, bomb),
       "registro de teselas exactas: tesela 3: da más de 648 bytes"},
      {"wrong tile's size", header(18, 100, 70, 1) + tile(0, good),
       "registro de teselas exactas: tesela 0: da 648 bytes en lugar de 12288"},
      {"bad zlib header", header(18, 100, 70, 1) + tile(3, bad_header),
       "registro de teselas exactas: tesela 3: datos comprimidos no válidos"},
      {"bad checksum", header(18, 100, 70, 1) + tile(3, bad_checksum),
       "registro de teselas exactas: tesela 3: datos comprimidos no válidos"},
      {"cut stream", header(18, 100, 70, 1) + tile(3, cut),
       "registro de teselas exactas: tesela 3: datos comprimidos incompletos"},
      {"empty data", header(18, 100, 70, 1) + tile(3, {}),
       "registro de teselas exactas: tesela 3: datos comprimidos incompletos"},
      {"bytes after stream", header(18, 100, 70, 1) + tile(3, good + Bytes{1, 2}),
       "registro de teselas exactas: tesela 3: 2 bytes sobrantes tras sus datos comprimidos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileOverlay overlay;
    overlay.reset(100, 70);
    auto applied = overlay.apply(c.record);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(applied.error().one_line(), c.error);
    EXPECT_EQ(overlay.held_tiles(), 0u);
    // The overlay goes on working.
    auto next = overlay.apply(header(18, 100, 70, 1) + tile(3, good));
    ASSERT_TRUE(next) << next.error().one_line();
    EXPECT_TRUE(*next);
    EXPECT_EQ(overlay.held_tiles(), 1u);
  }
}

TEST(TileOverlay, FailingTileKeepsWhatWasTakenBeforeIt) {
  const Bytes corner(36 * 6 * 3, 0x5A);
  const Bytes other(36 * 6 * 3, 0x11);
  TileOverlay overlay;
  Picture picture(100, 70, Bytes(100 * 70 * 3, 0));
  overlay.compose(picture);
  ASSERT_TRUE(overlay.apply(header(18, 100, 70, 1) + tile(3, zlib(corner))));

  // Tile 1 is good, then tile 3's replacement fails: tile 1 is taken, tile 3 keeps its pixels.
  const Bytes middle(36 * 64 * 3, 0x22);
  Bytes bad = zlib(other);
  bad.pop_back();
  auto applied = overlay.apply(header(18, 100, 70, 2) + tile(1, zlib(middle)) + tile(3, bad));
  ASSERT_FALSE(applied);
  EXPECT_EQ(overlay.held_tiles(), 2u);
  EXPECT_EQ(overlay.compose(picture), 2u);
  EXPECT_EQ(picture.rgb[(64 * 100 + 64) * 3], 0x5A);  // tile 3's first pixel
  EXPECT_EQ(picture.rgb[64 * 3], 0x22);               // tile 1's
  EXPECT_EQ(picture.rgb[0], 0);                       // tile 0, never sent
}

TEST(TileOverlay, IgnoresRecordsBeforeItKnowsASize) {
  TileOverlay overlay;
  auto applied = overlay.apply(header(18, 100, 70, 1) + tile(3, zlib(Bytes(36 * 6 * 3, 1))));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(overlay.held_tiles(), 0u);
  Picture empty;
  EXPECT_EQ(overlay.compose(empty), 0u);
}

}  // namespace
}  // namespace kalondra::media
