// The frame path's costs: our encoder beside libjpeg-turbo's bare compression of the same
// pixels, the box filter that shrinks a 2560 × 1440 screen to 1920 × 1080, and the viewer's
// decoding of the same scene into a new picture each time or into its pool's memory.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "media/box_filter.h"
#include "media/encoder.h"
#include "media/records.h"
#include "session/viewer_session.h"
#include "stamp.h"

namespace {

using kalondra::capture::RawFrame;

using kalondra::bench::desktop_frame;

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

// The viewer's decoding of one 1920 × 1080 frame of the desktop scene, checked against its record.
kalondra::media::ReceivedFrame desktop_record() {
  auto record = kalondra::media::encode_frame(desktop_frame(1920, 1080), 75, 1920);
  auto taken = kalondra::media::take_record(std::move(*record));
  return std::get<kalondra::media::ReceivedFrame>(std::move(*taken));
}

// Every picture in new memory, cleared before the decoder writes it.
void BM_DecodeFrameNewPicture(benchmark::State& state) {
  const auto frame = desktop_record();
  for (auto _ : state) {
    auto picture = kalondra::session::decode_frame(frame, nullptr);
    if (!picture) state.SkipWithError(picture.error().one_line().c_str());
    benchmark::DoNotOptimize(picture->rgb.data());
  }
}
BENCHMARK(BM_DecodeFrameNewPicture)->Unit(benchmark::kMillisecond);

// As the viewer streams: the dropped picture's memory takes the next one.
void BM_DecodeFramePooled(benchmark::State& state) {
  const auto frame = desktop_record();
  auto pool = std::make_shared<kalondra::media::PixelPool>();
  for (auto _ : state) {
    auto picture = kalondra::session::decode_frame(frame, pool);
    if (!picture) state.SkipWithError(picture.error().one_line().c_str());
    benchmark::DoNotOptimize(picture->rgb.data());
  }
}
BENCHMARK(BM_DecodeFramePooled)->Unit(benchmark::kMillisecond);

}  // namespace
