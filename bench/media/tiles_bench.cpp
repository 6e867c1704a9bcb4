// Exact tiles on a still 1920 × 1080 desktop of text, drawn with the embedded font: what the
// host spends to refine a whole screen, what the viewer spends to take it, and how many bytes
// it takes until 99 % of the viewer's pixels are the host's own, starting from a VP9 keyframe
// (realtime, speed 8, screen content, quantizer 36) and from the I420 round trip alone (the
// least any 4:2:0 codec loses).

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/tile_overlay.h"
#include "media/tile_refiner.h"
#include "ui/canvas.h"
#include "ui/font.h"

namespace {

using kalondra::capture::RawFrame;
using kalondra::media::Picture;
using kalondra::media::TileOverlay;
using kalondra::media::TileRefiner;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kChunk = 64 * 1024;  // bytes per exact-tiles record

// Words of a shell session and of source code, picked by a fixed pseudo-random sequence.
const char* const kWords[] = {"std::vector",
                              "return",
                              "const",
                              "auto",
                              "if",
                              "for",
                              "while",
                              "namespace",
                              "kalondra",
                              "frame",
                              "width",
                              "height",
                              "record",
                              "tile",
                              "pixels",
                              "size_t",
                              "uint8_t",
                              "->",
                              "==",
                              "(index)",
                              "{",
                              "}",
                              "0x00FF",
                              "1920",
                              "grid.count()",
                              "drwxr-xr-x",
                              "usuario",
                              "4096",
                              "dic",
                              "31",
                              "21:05",
                              "src/media/",
                              "build/",
                              "-rw-r--r--",
                              "CMakeLists.txt",
                              "make",
                              "ctest",
                              "--output-on-failure",
                              "[OK]",
                              "Passed",
                              "0.42",
                              "sec",
                              "#include",
                              "<zlib.h>",
                              "deflate(&stream,",
                              "Z_FINISH);",
                              "static_cast<int>",
                              "// comprueba",
                              "error:",
                              "main.cpp:42"};

struct Rng {
  std::uint32_t state = 12345;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  }
};

// Lines of words from x to x_end at `line` pixels apart, each word in one of `colours`.
void fill_text(kalondra::ui::Canvas& canvas, kalondra::ui::Font& font, Rng& rng, int x, int x_end,
               int y, int y_end, int line, float size, const std::vector<std::uint32_t>& colours) {
  for (int baseline = y + line; baseline < y_end; baseline += line) {
    float pen = static_cast<float>(x + static_cast<int>(rng.next(4)) * 16);
    const std::uint32_t words = 2 + rng.next(12);
    for (std::uint32_t w = 0; w < words; ++w) {
      const std::string word = kWords[rng.next(std::size(kWords))];
      const float width = kalondra::ui::text_width(font, word, size);
      if (pen + width > static_cast<float>(x_end)) break;
      kalondra::ui::draw_text(canvas, font, word, pen, static_cast<float>(baseline), size,
                              colours[rng.next(static_cast<std::uint32_t>(colours.size()))]);
      pen += width + kalondra::ui::text_width(font, " ", size);
    }
  }
}

// A top panel, two terminals and an editor over a gradient wallpaper, nearly all of it text.
RawFrame text_desktop() {
  std::vector<std::uint32_t> pixels(std::size_t{kWidth} * kHeight);
  kalondra::ui::Canvas canvas{pixels, kWidth, kHeight};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const auto shade = static_cast<std::uint32_t>(y * 80 / kHeight);
    kalondra::ui::fill_rect(canvas, 0, static_cast<int>(y), kWidth, 1,
                            (20 + shade / 2) << 16 | (50 + shade) << 8 | (90 + shade));
  }
  auto font = kalondra::ui::load_font();
  Rng rng;
  kalondra::ui::fill_rect(canvas, 0, 0, kWidth, 28, 0x2B2B2B);
  kalondra::ui::draw_text(canvas, *font, "Actividades    Terminal    mié 31 dic 21:05", 12, 19, 14,
                          0xE0E0E0);
  struct Window {
    int x, y, w, h;
    std::uint32_t ground, bar;
    std::vector<std::uint32_t> colours;
  };
  const Window windows[] = {
      {30, 50, 930, 480, 0x1E1E1E, 0x3C3C3C, {0xD0D0D0, 0xD0D0D0, 0x8AE234, 0x729FCF, 0xFCE94F}},
      {30, 550, 930, 500, 0x300A24, 0x3C3C3C, {0xEEEEEC, 0xEEEEEC, 0x8AE234, 0xEF2929}},
      {990, 50, 900, 1000, 0xFFFFFF, 0xDADADA, {0x202020, 0x202020, 0x8000A0, 0x2A7F2A, 0x808080}},
  };
  for (const Window& w : windows) {
    kalondra::ui::fill_rect(canvas, w.x, w.y, w.w, 30, w.bar);
    kalondra::ui::draw_text(canvas, *font, "usuario@equipo: ~/kalondra",
                            static_cast<float>(w.x + 12), static_cast<float>(w.y + 20), 13,
                            w.bar == 0xDADADA ? 0x303030 : 0xF0F0F0);
    kalondra::ui::fill_rect(canvas, w.x, w.y + 30, w.w, w.h - 30, w.ground);
    fill_text(canvas, *font, rng, w.x + 8, w.x + w.w - 8, w.y + 32, w.y + w.h - 4, 18, 14,
              w.colours);
  }
  RawFrame frame{Bytes(pixels.size() * 4), std::size_t{kWidth} * 4, kWidth, kHeight};
  std::memcpy(frame.pixels.data(), pixels.data(), frame.pixels.size());  // 0x00RRGGBB is BGRX
  return frame;
}

const RawFrame& desktop() {
  static const RawFrame frame = text_desktop();
  return frame;
}

Picture exact_picture(const RawFrame& frame) {
  Picture picture(frame.width, frame.height, Bytes(std::size_t{frame.width} * frame.height * 3));
  libyuv::ARGBToRAW(frame.pixels.data(), static_cast<int>(frame.stride), picture.rgb.data(),
                    static_cast<int>(frame.width * 3), static_cast<int>(frame.width),
                    static_cast<int>(frame.height));
  return picture;
}

struct I420 {
  Bytes y, u, v;
};

I420 to_i420(const RawFrame& frame) {
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  I420 image{Bytes(std::size_t(w) * h), Bytes(std::size_t(cw) * ch), Bytes(std::size_t(cw) * ch)};
  libyuv::ARGBToI420(frame.pixels.data(), static_cast<int>(frame.stride), image.y.data(), w,
                     image.u.data(), cw, image.v.data(), cw, w, h);
  return image;
}

Picture i420_round_trip(const RawFrame& frame) {
  const I420 image = to_i420(frame);
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height), cw = (w + 1) / 2;
  Picture picture(frame.width, frame.height, Bytes(std::size_t(w) * h * 3));
  libyuv::I420ToRAW(image.y.data(), w, image.u.data(), cw, image.v.data(), cw, picture.rgb.data(),
                    w * 3, w, h);
  return picture;
}

// One VP9 keyframe of the frame, decoded, with its size; an empty picture if libvpx fails.
Picture vp9_keyframe(const RawFrame& frame, std::size_t& bytes) {
  I420 image = to_i420(frame);
  const unsigned w = frame.width, h = frame.height;
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return {};
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 1;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_min_quantizer = cfg.rc_max_quantizer = 36;
  cfg.g_threads = 1;
  vpx_codec_ctx_t encoder, decoder;
  if (vpx_codec_enc_init(&encoder, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return {};
  vpx_codec_control(&encoder, VP8E_SET_CPUUSED, 8);
  vpx_codec_control(&encoder, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
  vpx_codec_control(&encoder, VP9E_SET_AQ_MODE, 0u);
  vpx_image_t raw;
  vpx_img_wrap(&raw, VPX_IMG_FMT_I420, w, h, 1, image.y.data());
  raw.planes[VPX_PLANE_Y] = image.y.data();
  raw.planes[VPX_PLANE_U] = image.u.data();
  raw.planes[VPX_PLANE_V] = image.v.data();
  raw.stride[VPX_PLANE_Y] = static_cast<int>(w);
  raw.stride[VPX_PLANE_U] = raw.stride[VPX_PLANE_V] = static_cast<int>((w + 1) / 2);
  Bytes encoded;
  if (vpx_codec_encode(&encoder, &raw, 0, 1, VPX_EFLAG_FORCE_KF, VPX_DL_REALTIME) == VPX_CODEC_OK) {
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&encoder, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      encoded.insert(encoded.end(), data, data + packet->data.frame.sz);
    }
  }
  vpx_codec_destroy(&encoder);
  bytes = encoded.size();
  Picture picture;
  if (vpx_codec_dec_init(&decoder, vpx_codec_vp9_dx(), nullptr, 0) != VPX_CODEC_OK) return {};
  if (vpx_codec_decode(&decoder, encoded.data(), static_cast<unsigned>(encoded.size()), nullptr,
                       0) == VPX_CODEC_OK) {
    vpx_codec_iter_t iter = nullptr;
    if (vpx_image_t* out = vpx_codec_get_frame(&decoder, &iter)) {
      picture = Picture(w, h, Bytes(std::size_t{w} * h * 3));
      libyuv::I420ToRAW(out->planes[0], out->stride[0], out->planes[1], out->stride[1],
                        out->planes[2], out->stride[2], picture.rgb.data(), static_cast<int>(w * 3),
                        static_cast<int>(w), static_cast<int>(h));
    }
  }
  vpx_codec_destroy(&decoder);
  return picture;
}

std::size_t exact_pixels(const Picture& a, const Picture& b) {
  std::size_t same = 0;
  for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
    same += a.rgb[i] == b.rgb[i] && a.rgb[i + 1] == b.rgb[i + 1] && a.rgb[i + 2] == b.rgb[i + 2];
  }
  return same;
}

std::vector<Bytes> refine_all(TileRefiner& refiner, std::size_t max_bytes) {
  std::vector<Bytes> records;
  while (auto record = refiner.next_refinement(max_bytes)) records.push_back(std::move(*record));
  return records;
}

std::size_t total_bytes(const std::vector<Bytes>& records) {
  std::size_t bytes = 0;
  for (const Bytes& record : records) bytes += record.size();
  return bytes;
}

// The host: a refiner takes the still screen and gives all of it in records of kChunk bytes.
void BM_RefineFullScreen(benchmark::State& state) {
  const RawFrame& frame = desktop();
  std::size_t bytes = 0, records = 0;
  for (auto _ : state) {
    TileRefiner refiner;
    refiner.note_frame(frame);
    const std::vector<Bytes> all = refine_all(refiner, kChunk);
    bytes = total_bytes(all);
    records = all.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["records"] = static_cast<double>(records);
  state.counters["percent_of_rgb"] = 100.0 * static_cast<double>(bytes) / (kWidth * kHeight * 3.0);
  state.counters["ms_at_20Mbit"] = static_cast<double>(bytes) * 8 / 20e6 * 1e3;
}
BENCHMARK(BM_RefineFullScreen)->Unit(benchmark::kMillisecond);

// zlib alone on the screen's tiles as R,G,B rows, at each level: why the refiner uses its own.
void BM_ZlibLevel(benchmark::State& state) {
  const Picture exact = exact_picture(desktop());
  const auto grid = *kalondra::media::TileGrid::of(kWidth, kHeight);
  std::vector<Bytes> tiles;
  for (std::size_t index = 0; index < grid.count(); ++index) {
    const auto rect = grid.tile(index);
    Bytes rgb;
    for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
      const auto* row = exact.rgb.data() + (std::size_t{y} * kWidth + rect.x) * 3;
      rgb.insert(rgb.end(), row, row + rect.width * 3);
    }
    tiles.push_back(std::move(rgb));
  }
  const int level = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  Bytes out(compressBound(kalondra::media::kTileSide * kalondra::media::kTileSide * 3));
  for (auto _ : state) {
    bytes = 0;
    for (const Bytes& tile : tiles) {
      uLongf size = static_cast<uLongf>(out.size());
      compress2(out.data(), &size, tile.data(), static_cast<uLong>(tile.size()), level);
      bytes += size;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ZlibLevel)->DenseRange(1, 6)->Arg(9)->Unit(benchmark::kMillisecond);

// The host's cost per lossy frame while nothing changes, and when one character is typed.
void BM_NoteFrame(benchmark::State& state) {
  RawFrame frame = desktop();
  TileRefiner refiner;
  refiner.note_frame(frame);
  refine_all(refiner, kChunk);
  const bool typing = state.range(0) != 0;
  std::uint8_t ink = 0;
  for (auto _ : state) {
    if (typing) {  // an 8 × 16 character cell in the first terminal
      ++ink;
      for (std::uint32_t y = 300; y < 316; ++y) {
        std::memset(frame.pixels.data() + y * frame.stride + 400 * 4, ink, 8 * 4);
      }
    }
    auto changed = refiner.note_frame(frame);
    benchmark::DoNotOptimize(changed);
    if (typing) refine_all(refiner, kChunk);
  }
}
BENCHMARK(BM_NoteFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The viewer: takes every record of a full screen, then lays them over one picture.
void BM_OverlayTakeScreen(benchmark::State& state) {
  TileRefiner refiner;
  refiner.note_frame(desktop());
  const std::vector<Bytes> records = refine_all(refiner, kChunk);
  Picture picture = i420_round_trip(desktop());
  for (auto _ : state) {
    TileOverlay overlay;
    overlay.reset(kWidth, kHeight);
    for (const Bytes& record : records) {
      if (!overlay.apply(record)) state.SkipWithError("record refused");
    }
  }
}
BENCHMARK(BM_OverlayTakeScreen)->Unit(benchmark::kMillisecond);

// The viewer's cost per decoded picture once the whole screen is held.
void BM_OverlayCompose(benchmark::State& state) {
  TileRefiner refiner;
  refiner.note_frame(desktop());
  TileOverlay overlay;
  overlay.reset(kWidth, kHeight);
  for (const Bytes& record : refine_all(refiner, kChunk)) overlay.apply(record);
  Picture picture = i420_round_trip(desktop());
  for (auto _ : state) benchmark::DoNotOptimize(overlay.compose(picture));
}
BENCHMARK(BM_OverlayCompose)->Unit(benchmark::kMillisecond);

// Bytes of exact tiles until 90 %, 99 % and 100 % of the pixels are exact, from a VP9 keyframe
// (range 0) or from the I420 round trip (range 1), in records of 16 KB; no timing.
void BM_Convergence(benchmark::State& state) {
  const RawFrame& frame = desktop();
  const Picture exact = exact_picture(frame);
  std::size_t keyframe_bytes = 0;
  const Picture lossy =
      state.range(0) == 0 ? vp9_keyframe(frame, keyframe_bytes) : i420_round_trip(frame);
  if (lossy.rgb.size() != exact.rgb.size()) {
    state.SkipWithError("no lossy picture");
    return;
  }
  const std::size_t pixels = std::size_t{kWidth} * kHeight;
  const double shares[] = {0.9, 0.99, 1.0};
  std::size_t at_start = 0, bytes = 0, reached[3] = {};
  for (auto _ : state) {
    TileRefiner refiner;
    TileOverlay overlay;
    refiner.note_frame(frame);
    overlay.reset(kWidth, kHeight);
    bytes = 0;
    std::size_t same = at_start = exact_pixels(lossy, exact);
    auto note = [&] {
      for (std::size_t i = 0; i < std::size(shares); ++i) {
        if (reached[i] == 0 &&
            static_cast<double>(same) >= shares[i] * static_cast<double>(pixels)) {
          reached[i] = bytes;
        }
      }
    };
    note();
    while (auto record = refiner.next_refinement(16 * 1024)) {
      bytes += record->size();
      overlay.apply(*record);
      Picture picture = lossy;
      overlay.compose(picture);
      same = exact_pixels(picture, exact);
      note();
    }
  }
  state.counters["keyframe_bytes"] = static_cast<double>(keyframe_bytes);
  state.counters["exact_at_start_pct"] =
      100.0 * static_cast<double>(at_start) / static_cast<double>(pixels);
  const char* const names[] = {"90pct", "99pct", "all"};
  for (std::size_t i = 0; i < std::size(shares); ++i) {
    state.counters[std::string("bytes_to_") + names[i]] = static_cast<double>(reached[i]);
    state.counters[std::string("ms_20Mbit_to_") + names[i]] =
        static_cast<double>(reached[i]) * 8 / 20e6 * 1e3;
  }
}
BENCHMARK(BM_Convergence)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
