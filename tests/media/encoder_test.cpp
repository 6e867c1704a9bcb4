#include "media/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "media/box_filter.h"
#include "media/jpeg_readback.h"
#include "media/records.h"
#include "support/painted_frame.h"

namespace kalondra::media {
namespace {

using capture::RawFrame;
using testing::decode_jpeg;
using testing::jpeg_segments;
using testing::Segment;
using Bytes = std::vector<std::uint8_t>;

using kalondra::testing::Bgr;
using kalondra::testing::Painter;

RawFrame make_frame(std::uint32_t width, std::uint32_t height, std::size_t stride,
                    const Painter& paint) {
  return kalondra::testing::painted_frame(width, height, paint, stride);
}

// Rows without padding: the stride is exactly the pixel bytes of one row.
RawFrame make_frame(std::uint32_t width, std::uint32_t height, const Painter& paint) {
  return make_frame(width, height, std::size_t{width} * 4, paint);
}

// Flat panels, a gradient and dark "text" strokes: what a desktop looks like to the encoder.
Bgr desktop(std::uint32_t x, std::uint32_t y) {
  if (y % 16 < 2 && x % 7 < 4) return {20, 20, 20};
  if (x < 40) return {200, 120, 40};
  // The casts keep the low 8 bits, so the ramps restart: x = 100 gives 300 - 256 = 44 in blue.
  return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 2),
          static_cast<std::uint8_t>((x + y) / 2)};
}

// The result is a view into the record, which must outlive it and hold at least kFrameHeaderSize
// bytes.
std::span<const std::uint8_t> image_of(const Bytes& record) {
  return std::span(record).subspan(kFrameHeaderSize);
}

// Gives the first match, or null when the marker is absent, so callers assert before reading the
// body. The pointer is good only while the vector lives unchanged.
const Segment* find(const std::vector<Segment>& segments, std::uint8_t marker) {
  for (const Segment& s : segments)
    if (s.marker == marker) return &s;
  return nullptr;
}

TEST(EncodeFrame, RecordSizesFollowTheWidthLimit) {
  struct Case {
    std::uint32_t width, height, max_width;
    std::uint16_t out_width, out_height;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1920, 1080},  // exactly the limit: not scaled
      {2560, 1440, 1920, 1920, 1080}, {3840, 2160, 1920, 1920, 1080}, {1366, 768, 1024, 1024, 575},
      {7680, 1, 1920, 1920, 1},       {300, 200, 0, 300, 200},        {1, 1, 1920, 1, 1},
  };
  for (const Case& c : cases) {
    const RawFrame frame = make_frame(c.width, c.height, desktop);
    auto record = encode_frame(frame, 75, c.max_width);
    ASSERT_TRUE(record) << record.error().one_line();
    const Bytes& r = *record;
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1] << 8 | r[2], c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(r[3] << 8 | r[4], c.out_height) << c.width << "x" << c.height;

    const auto segments = jpeg_segments(image_of(r));
    const Segment* sof = find(segments, 0xC0);
    ASSERT_NE(sof, nullptr);
    EXPECT_EQ(sof->body[1] << 8 | sof->body[2], c.out_height);
    EXPECT_EQ(sof->body[3] << 8 | sof->body[4], c.out_width);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.back().marker, 0xD9) << "the record ends with the image's EOI";
  }
}

TEST(EncodeFrame, RoomAroundTheRecordLeavesTheRecordAsItIs) {
  // The noisy frame compresses far worse than the first guess of the size, so its buffer grows.
  std::uint64_t noise = 1;
  // The generator's state is captured by reference and advances once per pixel, so the picture
  // depends on the order in which make_frame paints. The bytes come from the top of the state
  // because the low bits of such a generator repeat after short periods.
  const Painter noisy = [&](std::uint32_t, std::uint32_t) {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    return Bgr{static_cast<std::uint8_t>(noise >> 56), static_cast<std::uint8_t>(noise >> 48),
               static_cast<std::uint8_t>(noise >> 40)};
  };
  const RawFrame frames[] = {make_frame(64, 48, desktop), make_frame(96, 96, noisy)};
  for (const RawFrame& frame : frames) {
    SCOPED_TRACE(frame.width);
    auto plain = encode_frame(frame, 100, 0);
    ASSERT_TRUE(plain);
    // Room on both sides, only behind, and only in front, where 7 gives an odd offset. With {4,
    // 16} the result is 20 bytes longer and the record starts at byte 4.
    for (const RecordRoom room : {RecordRoom{4, 16}, RecordRoom{0, 100000}, RecordRoom{7, 0}}) {
      auto roomy = encode_frame(frame, 100, 0, room);
      ASSERT_TRUE(roomy);
      ASSERT_EQ(roomy->size(), room.front + plain->size() + room.back);
      EXPECT_TRUE(std::equal(plain->begin(), plain->end(), roomy->begin() + room.front));
    }
  }
  // The bound is 9216 / 4 + 4096 = 6400 bytes.
  EXPECT_GT(encode_frame(frames[1], 100, 0)->size(), 96u * 96 / 4 + 4096);  // it did grow
}

// Sources leave whatever the system copied in a pixel's fourth byte: the record must not
// depend on it, scaled or not, with or without chroma subsampling.
TEST(EncodeFrame, TheFourthByteOfAPixelIsNeverRead) {
  const RawFrame opaque = make_frame(200, 60, desktop);
  RawFrame zero = opaque, noisy = opaque;
  std::uint32_t noise = 1;
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) {
    zero.pixels[i] = 0;
    noise = noise * 1103515245u + 12345u;
    noisy.pixels[i] = static_cast<std::uint8_t>(noise >> 24);
  }
  const std::pair<std::uint8_t, std::uint32_t> settings[] = {{75, 0}, {95, 0}, {75, 120}, {95, 77}};
  for (const auto& [quality, max_width] : settings) {
    SCOPED_TRACE(::testing::Message() << int{quality} << " " << max_width);
    auto reference = encode_frame(opaque, quality, max_width);
    ASSERT_TRUE(reference);
    for (const RawFrame* other : {&zero, &noisy}) {
      auto record = encode_frame(*other, quality, max_width);
      ASSERT_TRUE(record);
      EXPECT_TRUE(*record == *reference);
    }
  }
}

TEST(EncodeFrame, RefusesBadFramesWithTheirReason) {
  struct Case {
    RawFrame frame;
    std::uint32_t max_width;
    std::string error;
  };
  const Case cases[] = {
      {{Bytes(64), 16, 0, 4}, 1920, "fotograma de tamaño cero"},
      {{Bytes(64), 16, 4, 0}, 1920, "fotograma de tamaño cero"},
      {{Bytes(7676 * 1080), 7676, 1920, 1080},
       1920,
       "fotograma incoherente: 1920x1080 con stride 7676 y 8290080 bytes"},
      {{Bytes(7680 * 1080 - 1), 7680, 1920, 1080},
       1920,
       "fotograma incoherente: 1920x1080 con stride 7680 y 8294399 bytes"},
      // stride × height overflows: must not wrap into a small, "fitting" size
      {{Bytes(64), std::size_t{1} << 62, 4, 8},
       1920,
       "fotograma incoherente: 4x8 con stride 4611686018427387904 y 64 bytes"},
      {{Bytes(70000 * 4), 70000 * 4, 70000, 1},
       0,
       "pantalla más ancha de lo que admite el formato"},
      {{Bytes(70000 * 4), 70000 * 4, 70000, 1},
       65536,
       "pantalla más ancha de lo que admite el formato"},
      {{Bytes(70000 * 4), 4, 1, 70000}, 0, "pantalla más alta de lo que admite el formato"},
      {{Bytes(2 * 140000 * 4), 8, 2, 140000},
       1,  // scaled to 1 x 70000
       "pantalla más alta de lo que admite el formato"},
  };
  for (const Case& c : cases) {
    auto record = encode_frame(c.frame, 75, c.max_width);
    ASSERT_FALSE(record) << c.error;
    EXPECT_EQ(record.error().one_line(), c.error);
  }
}

TEST(EncodeFrame, CompressorFailuresComeBackAsErrors) {
  // The record could describe 65,510 pixels, but the JPEG library stops at 65,500: its fatal
  // error must come back as a value (the process goes on, nothing leaks).
  const RawFrame frame{Bytes(65510 * 4, 90), 65510 * 4, 65510, 1};
  auto record = encode_frame(frame, 75, 0);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().outermost(), "comprimiendo a JPEG");
  // Two links are expected: the encoder's context outside and the library's own message, which
  // names its limit, at the root.
  ASSERT_EQ(record.error().chain().size(), 2u);
  EXPECT_NE(record.error().root().find("65500"), std::string::npos) << record.error().root();
}

TEST(EncodeFrame, RowGapsDoNotReachTheImage) {
  struct Case {
    std::uint32_t width, height;
    std::size_t stride;
    std::uint32_t max_width;
  };
  const Case cases[] = {
      {1920, 8, 7744, 1920},          // 1936 × 4: rows packed to 7680 bytes
      {37, 21, 37 * 4 + 3, 0},        // padding that is not a whole pixel
      {640, 48, 640 * 4 + 256, 480},  // padded and scaled
  };
  for (const Case& c : cases) {
    const auto padded =
        encode_frame(make_frame(c.width, c.height, c.stride, desktop), 75, c.max_width);
    const auto packed = encode_frame(make_frame(c.width, c.height, desktop), 75, c.max_width);
    ASSERT_TRUE(padded && packed);
    EXPECT_EQ(*padded, *packed) << c.width << " wide, stride " << c.stride;
  }
}

TEST(EncodeFrame, ChromaIsSubsampledBelowQuality90) {
  struct Case {
    std::uint8_t quality;
    std::uint8_t luma_sampling;  // high nibble horizontal, low nibble vertical
  };
  // 89 and 90 sit on either side of the switch. 0x22 gives luma two samples each way for one of
  // chroma; 0x11 keeps chroma at full resolution.
  const Case cases[] = {{1, 0x22}, {75, 0x22}, {89, 0x22}, {90, 0x11}, {100, 0x11}};
  const RawFrame frame = make_frame(48, 32, desktop);
  for (const Case& c : cases) {
    auto record = encode_frame(frame, c.quality, 1920);
    ASSERT_TRUE(record);
    const auto segments = jpeg_segments(image_of(*record));
    const Segment* sof = find(segments, 0xC0);
    ASSERT_NE(sof, nullptr) << "baseline SOF0 at quality " << int{c.quality};
    // precision, height, width, 3 components of (id, sampling, table)
    ASSERT_EQ(sof->body.size(), 6u + 3 * 3);
    EXPECT_EQ(sof->body[0], 8);
    EXPECT_EQ(sof->body[5], 3);
    // Component i starts at 6 + 3 * i and its sampling byte is the second one, hence 7, 10 and 13.
    // Chroma stays at 0x11, so the luma value alone sets the ratio.
    EXPECT_EQ(sof->body[7], c.luma_sampling) << "quality " << int{c.quality};
    EXPECT_EQ(sof->body[10], 0x11);
    EXPECT_EQ(sof->body[13], 0x11);
  }
}

TEST(EncodeFrame, FileHoldsOnlyTheBaselineSegments) {
  const RawFrame frame = make_frame(200, 120, desktop);
  for (std::uint8_t quality : {50, 75, 95}) {
    auto record = encode_frame(frame, quality, 1920);
    ASSERT_TRUE(record);
    const auto image = image_of(*record);
    // SOI, then APP0 "JFIF\0" version 1.2, no units, density 1 × 1, no thumbnail.
    const Bytes head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                        0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    ASSERT_GE(image.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), image.begin()));

    for (const Segment& s : jpeg_segments(image)) {
      const bool allowed = s.marker == 0xD8 || s.marker == 0xE0 || s.marker == 0xDB ||
                           s.marker == 0xC0 || s.marker == 0xC4 || s.marker == 0xDA ||
                           s.marker == 0xD9;
      EXPECT_TRUE(allowed) << "unexpected marker 0x" << std::hex << int{s.marker};
    }
    const auto segments = jpeg_segments(image);
    EXPECT_EQ(std::count_if(segments.begin(), segments.end(),
                            [](const Segment& s) { return s.marker == 0xE0; }),
              1);
  }
}

TEST(EncodeFrame, HuffmanTablesAreTheStandardOnes) {
  // Code-length counts of the four tables of ITU-T T.81 Annex K.3.
  const std::vector<std::pair<std::uint8_t, Bytes>> standard = {
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}},
      {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
  };
  auto record = encode_frame(make_frame(64, 64, desktop), 75, 1920);
  ASSERT_TRUE(record);
  std::vector<std::pair<std::uint8_t, Bytes>> found;
  for (const Segment& s : jpeg_segments(image_of(*record))) {
    if (s.marker != 0xC4) continue;
    // One DHT segment may hold several tables: class/id, 16 counts, then the values.
    std::size_t pos = 0;
    while (pos + 17 <= s.body.size()) {
      Bytes counts(s.body.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                   s.body.begin() + static_cast<std::ptrdiff_t>(pos + 17));
      std::size_t values = 0;
      // The counts add up to the number of value bytes that follow. Table 0x00 has 12, so the next
      // table in the same segment starts 17 + 12 = 29 bytes on.
      for (auto n : counts) values += n;
      found.emplace_back(s.body[pos], counts);
      pos += 17 + values;
    }
  }
  // The order of tables in the file does not matter; sorting by class/id matches the order of the
  // expected list.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, standard);
}

TEST(EncodeFrame, DecodesCloseToTheInput) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t quality;
    double mean_limit;  // mean absolute error per channel
  };
  // 33 x 17 is no multiple of the 8-pixel block, so partly filled blocks at the right and bottom
  // edges are covered too.
  const Case cases[] = {{96, 64, 75, 2.0}, {96, 64, 95, 1.0}, {33, 17, 90, 1.25}};
  const Painter smooth = [](std::uint32_t x, std::uint32_t y) {
    // At 96 x 64 the values reach 190, 189 and down to 97, so nothing wraps and no hard edge adds
    // to the error.
    return Bgr{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 3),
               static_cast<std::uint8_t>(255 - x - y)};
  };
  for (const Case& c : cases) {
    auto record = encode_frame(make_frame(c.width, c.height, smooth), c.quality, 0);
    ASSERT_TRUE(record);
    const auto decoded = decode_jpeg(image_of(*record));
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    double total = 0;
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const Bgr p = smooth(x, y);
        // The decoder's rows are packed RGB, so red is compared with d[0], although Bgr stores it
        // last.
        const std::uint8_t* d = decoded.rgb.data() + (std::size_t{y} * c.width + x) * 3;
        total += std::abs(d[0] - p.r) + std::abs(d[1] - p.g) + std::abs(d[2] - p.b);
      }
    EXPECT_LT(total / (c.width * c.height * 3.0), c.mean_limit) << "quality " << int{c.quality};
  }
}

TEST(EncodeFrame, ScaledImageShowsTheBoxMeans) {
  // 256 × 128 → 128 × 64: each target pixel is the mean of a 2 × 2 block. Columns alternate
  // black and white, so the mean is mid-grey everywhere, which the JPEG keeps almost exactly,
  // while a sampling shortcut (taking one pixel per box) would give black or white.
  const RawFrame frame = make_frame(256, 128, [](std::uint32_t x, std::uint32_t) {
    // A box holds two black and two white pixels: 508 / 4 = 127 with no remainder.
    const std::uint8_t v = x % 2 ? 254 : 0;
    return Bgr{v, v, v};
  });
  auto record = encode_frame(frame, 90, 128);
  ASSERT_TRUE(record);
  const auto decoded = decode_jpeg(image_of(*record));
  ASSERT_EQ(decoded.width, 128u);
  ASSERT_EQ(decoded.height, 64u);
  for (std::uint8_t v : decoded.rgb) ASSERT_NEAR(v, 127, 2);
}

}  // namespace
}  // namespace kalondra::media
