// The viewer's JPEG decoding: the size limit read from the header, RGB output, and the checks
// of a frame record against its image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "media/decoder.h"
#include "media/encoder.h"
#include "media/producer.h"
#include "media/records.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

Bytes jpeg_of(std::uint32_t width, std::uint32_t height, std::uint8_t quality = 90) {
  auto record = media::encode_frame(testing::fake_frame(width, height, 0), quality, 0);
  EXPECT_TRUE(record);
  return Bytes(record->begin() + media::kFrameHeaderSize, record->end());
}

// The same image with the size in its frame header (SOF0) replaced.
Bytes with_header_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

// A JPEG of one colour in `space` with `components` channels.
Bytes plain_jpeg(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space, int components) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * components, 128);
  while (cinfo.next_scanline < height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

TEST(DecoderTest, DecodesToPackedRgbCloseToTheSource) {
  const auto source = testing::fake_frame(32, 16, 0);
  auto image = media::decode_jpeg(jpeg_of(32, 16));
  ASSERT_TRUE(image) << image.error().one_line();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 16u);
  EXPECT_EQ(image->components, 3u);
  ASSERT_EQ(image->pixels.size(), 32u * 16 * 3);
  // Quality 90 keeps every channel of every pixel near the original (BGRA in, RGB out).
  int worst = 0;
  for (std::size_t p = 0; p < 32 * 16; ++p) {
    for (int c = 0; c < 3; ++c) {
      const int original = source.pixels[p * 4 + (2 - c)];
      worst = std::max(worst, std::abs(original - image->pixels[p * 3 + c]));
    }
  }
  EXPECT_LT(worst, 24);

  // Below quality 90 the chroma is subsampled 2 x 2 and widened again here: each pixel stays
  // near the original on average, the colour order included.
  auto subsampled = media::decode_jpeg(jpeg_of(32, 16, 75));
  ASSERT_TRUE(subsampled) << subsampled.error().one_line();
  ASSERT_EQ(subsampled->pixels.size(), 32u * 16 * 3);
  for (int c = 0; c < 3; ++c) {
    double total = 0;
    for (std::size_t p = 0; p < 32 * 16; ++p)
      total += std::abs(int{source.pixels[p * 4 + (2 - c)]} - subsampled->pixels[p * 3 + c]);
    EXPECT_LT(total / (32 * 16), 4.0) << "channel " << c;
  }

  // One grey channel still comes out as RGB.
  auto grey = media::decode_jpeg(plain_jpeg(8, 4, JCS_GRAYSCALE, 1));
  ASSERT_TRUE(grey) << grey.error().one_line();
  EXPECT_EQ(grey->components, 3u);
  EXPECT_EQ(grey->pixels.size(), 8u * 4 * 3);
}

TEST(DecoderTest, RefusesOversizeImagesFromTheHeaderAlone) {
  struct Case {
    std::uint16_t width;
    std::uint16_t height;
    bool accepted;
  };
  const Case cases[] = {
      {16384, 16, true},  // at the limit: decoded (the missing data comes out grey)
      {16385, 16, false},
      {16, 16385, false},
      {60000, 60000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto image = media::decode_jpeg(with_header_size(jpeg_of(16, 16), c.width, c.height));
    EXPECT_EQ(image.has_value(), c.accepted);
    if (!image) {
      EXPECT_EQ(image.error().one_line(), "imagen de " + std::to_string(c.width) + "x" +
                                              std::to_string(c.height) +
                                              ": pasa del límite de 16384 en cada lado");
    }
  }
}

TEST(DecoderTest, FrameRecordsAreCheckedAgainstTheirImage) {
  struct Case {
    const char* what;
    media::FrameRecord frame;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"matching", {16, 8, jpeg_of(16, 8)}, ""},
      {"wider image",
       {800, 600, with_header_size(jpeg_of(16, 16), 801, 600)},
       "descomprimiendo el fotograma: el JPEG mide 801x600 pero la cabecera dice 800x600"},
      {"smaller image",
       {17, 8, jpeg_of(16, 8)},
       "descomprimiendo el fotograma: el JPEG mide 16x8 pero la cabecera dice 17x8"},
      {"not a JPEG",
       {4, 4, Bytes{'h', 'o', 'l', 'a'}},
       "descomprimiendo el fotograma: descomprimiendo el JPEG: "},
      {"empty", {4, 4, Bytes{}}, "descomprimiendo el fotograma: descomprimiendo el JPEG: "},
      {"four channels",
       {8, 4, plain_jpeg(8, 4, JCS_CMYK, 4)},
       "descomprimiendo el fotograma: se esperaba RGB del descompresor"},
      {"four channels, wrong size",
       {9, 4, plain_jpeg(8, 4, JCS_CMYK, 4)},
       "descomprimiendo el fotograma: el JPEG mide 8x4 pero la cabecera dice 9x4"},
      {"oversize",
       {16, 16, with_header_size(jpeg_of(16, 16), 20000, 16)},
       "descomprimiendo el fotograma: descomprimiendo el JPEG: imagen de 20000x16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto picture = decode_frame(c.frame);
    // The same frame kept in its record, decoded into a pool's spare that holds stale bytes.
    media::ReceivedFrame received{c.frame.width, c.frame.height, Bytes(media::kFrameHeaderSize)};
    received.record.insert(received.record.end(), c.frame.image.begin(), c.frame.image.end());
    auto pool = std::make_shared<media::PixelPool>();
    pool->give(Bytes(std::size_t{c.frame.width} * c.frame.height * 3, 0xEE));
    auto pooled = decode_frame(received, pool);
    if (c.error.empty()) {
      ASSERT_TRUE(picture) << picture.error().one_line();
      EXPECT_EQ(picture->rgb.size(), std::size_t{c.frame.width} * c.frame.height * 3);
      ASSERT_TRUE(pooled) << pooled.error().one_line();
      EXPECT_EQ(pooled->rgb, picture->rgb);
    } else {
      ASSERT_FALSE(picture);
      EXPECT_THAT(picture.error().one_line(), ::testing::StartsWith(c.error));
      ASSERT_FALSE(pooled);
      EXPECT_EQ(pooled.error().one_line(), picture.error().one_line());
    }
  }
}

TEST(SessionTextTest, StatisticsLine) {
  struct Case {
    std::uint64_t frames;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {0, 0.0, "0 fotogramas en 0.0 s (0.0 por segundo)\n"},
      {0, 0.0004, "0 fotogramas en 0.0 s (0.0 por segundo)\n"},
      {1, 0.0, "1 fotogramas en 0.0 s (1000.0 por segundo)\n"},
      {100, 10.0, "100 fotogramas en 10.0 s (10.0 por segundo)\n"},
      {7, 3.0, "7 fotogramas en 3.0 s (2.3 por segundo)\n"},
      {30, 2.96, "30 fotogramas en 3.0 s (10.1 por segundo)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(statistics_line(c.frames, c.seconds), c.line);
}

TEST(SessionTextTest, SavedFileNames) {
  const std::pair<std::uint64_t, const char*> cases[] = {{1, "fotograma-0001.jpg"},
                                                         {42, "fotograma-0042.jpg"},
                                                         {9999, "fotograma-9999.jpg"},
                                                         {10000, "fotograma-10000.jpg"}};
  for (const auto& [n, name] : cases) EXPECT_EQ(frame_file_name(n), name);
}

TEST(SessionTextTest, WidthSuffixAndStartLine) {
  struct Case {
    std::uint32_t display_width;
    std::uint32_t max_width;
    const char* suffix;
  };
  const Case cases[] = {
      {2560, 1920, " (enviando a 1920 de ancho)"},
      {1921, 1920, " (enviando a 1920 de ancho)"},
      {1920, 1920, ""},
      {1280, 1920, ""},
      {2560, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(width_suffix(c.display_width, c.max_width), c.suffix);
  EXPECT_EQ(sharing_line({1, 2560, 1440, true}, 10, 1920),
            "sesión cifrada establecida — compartiendo 2560x1440 a 10 fps (enviando a 1920 de "
            "ancho)\n");
}

TEST(SessionTextTest, ProducerIntervalFromFramesPerSecond) {
  using std::chrono::microseconds;
  const std::pair<std::uint32_t, microseconds> cases[] = {
      {0, microseconds(1'000'000)}, {1, microseconds(1'000'000)}, {2, microseconds(500'000)},
      {3, microseconds(333'333)},   {10, microseconds(100'000)},  {60, microseconds(16'666)},
  };
  for (const auto& [fps, interval] : cases) EXPECT_EQ(media::interval_from_fps(fps), interval);
}

}  // namespace
}  // namespace kalondra::session
