// The frame path's costs: our encoder beside libjpeg-turbo's bare compression of the same
// pixels, and the box filter that shrinks a 2560 × 1440 screen to 1920 × 1080.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "media/box_filter.h"
#include "media/encoder.h"

namespace {

using kalondra::capture::RawFrame;

// Desktop-like: flat window areas, a title-bar gradient, rows of dark glyph-like strokes.
RawFrame desktop_frame(std::uint32_t width, std::uint32_t height) {
  RawFrame f{std::vector<std::uint8_t>(std::size_t{width} * height * 4), std::size_t{width} * 4,
             width, height};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
      std::uint8_t b = 240, g = 240, r = 240;  // window background
      if (y < 40) {  // title bar gradient
        b = static_cast<std::uint8_t>(120 + x * 100 / width);
        g = static_cast<std::uint8_t>(60 + y * 2);
        r = 30;
      } else if (x < 300) {  // side panel
        b = 70, g = 50, r = 45;
      } else if ((y / 20) % 2 == 0 && y % 20 < 12 && (x / 9) % 7 != 0) {
        // text lines: glyph cells with strokes
        const bool ink = ((x * 7 + y * 3) % 11) < 3 || (x % 9 == 2);
        b = g = r = ink ? 25 : 240;
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return f;
}

void BM_EncodeFrame(benchmark::State& state) {
  const RawFrame frame = desktop_frame(static_cast<std::uint32_t>(state.range(0)),
                                       static_cast<std::uint32_t>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto record = kalondra::media::encode_frame(frame, 75, 1920);
    if (!record) state.SkipWithError(record.error().one_line().c_str());
    bytes = record->size();
    benchmark::DoNotOptimize(record->data());
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFrame)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

// libjpeg-turbo with nothing of ours around it: same pixels, quality and 4:2:0 defaults.
void BM_BareLibjpeg(benchmark::State& state) {
  const RawFrame frame = desktop_frame(1920, 1080);
  for (auto _ : state) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = frame.width;
    cinfo.image_height = frame.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(frame.pixels.data() +
                                          std::size_t{cinfo.next_scanline} * frame.stride);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}
BENCHMARK(BM_BareLibjpeg)->Unit(benchmark::kMillisecond);

void BM_BoxScale2560To1920(benchmark::State& state) {
  const RawFrame frame = desktop_frame(2560, 1440);
  for (auto _ : state) {
    auto scaled =
        kalondra::media::box_scale(frame.pixels.data(), frame.stride, 2560, 1440, 1920, 1080);
    benchmark::DoNotOptimize(scaled.get());
  }
}
BENCHMARK(BM_BoxScale2560To1920)->Unit(benchmark::kMillisecond);

}  // namespace
