#include <libyuv/convert_from_argb.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/fill.h"
#include "media/box_filter.h"
#include "media/encoder.h"
#include "media/vp9.h"
#include "media/vpx_text.h"

namespace kalondra::media {

namespace {

// The quantizer bounds for a quality (see Vp9Settings::quality).
struct Quantizers {
  unsigned finest;
  unsigned coarsest;
};

Quantizers quantizers_for(std::uint8_t quality) {
  const unsigned q = std::clamp<unsigned>(quality, 1, 100);
  const unsigned coarsest = q <= 75 ? 63 - (q - 1) * 25 / 74 : 38 - (q - 75) * 30 / 25;
  return {coarsest > 26 ? coarsest - 24 : 2, coarsest};
}

// A keyframe aims at no more than this much of the link's time (the target rate's worth), so
// that a whole new screen does not hold back what follows it for long: 62.5 KB at 5 Mbit/s.
// The frames after a keyframe refine what it left coarse.
constexpr unsigned kKeyframeLinkMs = 100;
// Keyframes may go this coarse, whatever the quality: the floor of a keyframe's size.
constexpr unsigned kKeyframeCoarsest = 63;
// Quantizer steps that halve a keyframe's size, roughly, for screen content.
constexpr double kStepsPerHalving = 8;
// No inter frame is finer than the frame before by more than this many quantizer steps. libvpx
// refines a still screen in bursts otherwise: a frame right after a coarse keyframe resends the
// whole screen at a fine quantizer (96 KB at 1 Mbit/s after a 23 KB keyframe at 1080p), and a
// settled one spends what the buffer saved in one frame. Refinement then takes a few frames.
constexpr unsigned kRefineStep = 4;
// The interval libvpx is told for a stream's first frame, which has no frame before it.
constexpr unsigned long kFirstIntervalMs = 100;

constexpr std::uint64_t kMinRate = 100'000;
constexpr std::uint64_t kMaxRate = 1'000'000'000;

unsigned tile_columns_log2(unsigned threads) {
  unsigned log2 = 0;
  while (log2 < 6 && (2u << log2) <= threads) ++log2;
  return log2;
}

}  // namespace

struct Vp9Encoder::Codec {
  Vp9Settings settings;
  detail::Vp9Tuning tuning;
  Quantizers quantizers;
  std::uint64_t rate;  // bits per second

  vpx_codec_enc_cfg_t config{};
  vpx_codec_ctx_t codec{};
  bool open = false;             // `codec` initialised for config.g_w x config.g_h
  vpx_image_t* image = nullptr;  // J420 planes of that size

  std::optional<BoxFitter> fitter;  // to settings.max_width

  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  vpx_codec_pts_t last_pts = -1;
  unsigned frames_since_open = 0;  // frames the libvpx encoder has made
  unsigned last_quantizer = 0;     // of the frame before
  unsigned key_quantizer = 0;      // of the last keyframe, and its size
  std::size_t key_bytes = 0;

  ~Codec() { close(); }

  void close() {
    if (open) vpx_codec_destroy(&codec);
    open = false;
    if (image) vpx_img_free(image);
    image = nullptr;
  }

  unsigned kbits() const { return static_cast<unsigned>(rate / 1000); }

  Result<void> open_for(std::uint32_t width, std::uint32_t height) {
    close();
    config.g_w = width;
    config.g_h = height;
    config.rc_target_bitrate = kbits();
    vpx_codec_err_t status = vpx_codec_enc_init(&codec, vpx_codec_vp9_cx(), &config, 0);
    if (status != VPX_CODEC_OK) {
      return fail(fill("no se pudo preparar el codificador VP9 para {}x{}: {}", width, height,
                       vpx_codec_err_to_string(status)),
                  ErrorKind::Other);
    }
    open = true;
    frames_since_open = 0;
    const auto control = [&](int id, int value) {
      if (status == VPX_CODEC_OK) status = vpx_codec_control_(&codec, id, value);
    };
    control(VP8E_SET_CPUUSED, tuning.speed);
    control(VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
    control(VP9E_SET_AQ_MODE, static_cast<int>(tuning.aq_mode));
    control(VP9E_SET_ROW_MT, 1);
    control(VP9E_SET_TILE_COLUMNS, static_cast<int>(tile_columns_log2(settings.threads)));
    control(VP9E_SET_NOISE_SENSITIVITY, 0);
    control(VP9E_SET_COLOR_SPACE, VPX_CS_BT_601);
    control(VP9E_SET_COLOR_RANGE, VPX_CR_FULL_RANGE);
    if (status != VPX_CODEC_OK) {
      Error error(detail::vpx_text(&codec));
      close();
      return std::unexpected(std::move(error.context("ajustando el codificador VP9")));
    }
    image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, width, height, 32);
    if (!image) {
      close();
      return fail(fill("sin memoria para una imagen de {}x{}", width, height), ErrorKind::Io);
    }
    return {};
  }

  // The quantizer range for the next frame.
  Result<void> set_quantizers(unsigned finest, unsigned coarsest) {
    if (config.rc_min_quantizer == finest && config.rc_max_quantizer == coarsest) return {};
    config.rc_min_quantizer = finest;
    config.rc_max_quantizer = coarsest;
    if (vpx_codec_enc_config_set(&codec, &config) != VPX_CODEC_OK)
      return fail(detail::vpx_text(&codec), ErrorKind::Other);
    return {};
  }

  // Sizes keyframes to about kKeyframeLinkMs of the rate, and lets inter frames refine the
  // picture only gradually.
  Result<void> pace_quantizers(bool keyframe, unsigned long duration);

  vpx_codec_pts_t next_pts() {
    vpx_codec_pts_t pts;
    if (tuning.fixed_interval_ms != 0) {
      pts = last_pts < 0 ? 0 : last_pts + tuning.fixed_interval_ms;
    } else {
      pts = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
      if (pts <= last_pts) pts = last_pts + 1;
    }
    return pts;
  }

  Result<std::vector<std::uint8_t>> encode(const capture::RawFrame& frame, bool keyframe,
                                           RecordRoom room);
};

Result<void> Vp9Encoder::Codec::pace_quantizers(bool keyframe, unsigned long duration) {
  if (!keyframe) {
    const unsigned finest = std::max(
        quantizers.finest, last_quantizer > kRefineStep ? last_quantizer - kRefineStep : 0);
    return set_quantizers(finest, std::max(finest, quantizers.coarsest));
  }
  if (frames_since_open == 0) {
    // A fresh encoder's first frame: libvpx's rate control sizes it, capped to a percentage of
    // one frame's share of the rate. It overshoots that by up to about 1.7 on screens: aimed
    // lower.
    const auto percent = std::clamp<unsigned long>(60 * kKeyframeLinkMs / duration, 25, 2000);
    if (vpx_codec_control_(&codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, static_cast<int>(percent)) !=
        VPX_CODEC_OK) {
      return fail(detail::vpx_text(&codec), ErrorKind::Other);
    }
    return set_quantizers(quantizers.finest, kKeyframeCoarsest);
  }
  // In the middle of a stream libvpx holds a keyframe near the inter frames' quantizer, whatever
  // the rate: its quantizer is chosen here instead, from the last keyframe's size against the
  // budget.
  const double budget = static_cast<double>(rate) * kKeyframeLinkMs / 8000;
  const double over = std::log2(static_cast<double>(std::max<std::size_t>(key_bytes, 1)) / budget);
  const long chosen = std::lround(key_quantizer + kStepsPerHalving * over);
  const auto quantizer =
      static_cast<unsigned>(std::clamp<long>(chosen, quantizers.coarsest, kKeyframeCoarsest));
  return set_quantizers(quantizer, quantizer);
}

Vp9Encoder::Vp9Encoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
Vp9Encoder::~Vp9Encoder() = default;

Result<std::unique_ptr<Vp9Encoder>> Vp9Encoder::create(Vp9Settings settings,
                                                       detail::Vp9Tuning tuning) {
  if (settings.quality < 1 || settings.quality > 100) {
    return fail(fill("calidad {} fuera del intervalo 1-100", unsigned{settings.quality}),
                ErrorKind::InvalidData);
  }
  settings.threads = std::clamp(settings.threads, 1u, 64u);
  auto codec = std::make_unique<Codec>();
  codec->settings = settings;
  codec->tuning = tuning;
  codec->quantizers = quantizers_for(settings.quality);
  codec->rate = std::clamp(settings.start_bits_per_second, kMinRate, kMaxRate);

  vpx_codec_enc_cfg_t& c = codec->config;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &c, 0) != VPX_CODEC_OK)
    return fail("el codificador VP9 no da su configuración", ErrorKind::Other);
  c.g_profile = 0;
  c.g_threads = settings.threads;
  c.g_timebase = {1, 1000};  // milliseconds
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.kf_mode = VPX_KF_DISABLED;  // keyframes only when asked for or when the size changes
  c.rc_end_usage = tuning.constant_rate ? VPX_CBR : VPX_VBR;
  c.rc_min_quantizer = codec->quantizers.finest;
  c.rc_max_quantizer = codec->quantizers.coarsest;
  c.rc_dropframe_thresh = 0;  // every frame is coded: the decoder must see them all
  c.rc_resize_allowed = 0;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  return std::unique_ptr<Vp9Encoder>(new Vp9Encoder(std::move(codec)));
}

void Vp9Encoder::set_target_rate(std::uint64_t bits_per_second) {
  Codec& c = *codec_;
  c.rate = std::clamp(bits_per_second, kMinRate, kMaxRate);
  if (c.config.rc_target_bitrate == c.kbits()) return;
  c.config.rc_target_bitrate = c.kbits();
  // A failure here leaves the old rate in force; the next open takes the new one.
  if (c.open) vpx_codec_enc_config_set(&c.codec, &c.config);
}

Result<std::vector<std::uint8_t>> Vp9Encoder::encode(const capture::RawFrame& frame, bool keyframe,
                                                     RecordRoom room) {
  auto record = codec_->encode(frame, keyframe, room);
  if (!record) {
    codec_->close();  // whatever state libvpx is in, the next frame starts afresh
    return std::unexpected(std::move(record.error().context("codificando en VP9")));
  }
  return record;
}

Result<std::vector<std::uint8_t>> Vp9Encoder::Codec::encode(const capture::RawFrame& frame,
                                                            bool keyframe, RecordRoom room) {
  if (auto checked = check_frame(frame); !checked)
    return std::unexpected(std::move(checked.error()));
  const ScaledSize size = scaled_size(frame.width, frame.height, settings.max_width);
  if (size.width > kVp9MaxSide || size.height > kVp9MaxSide) {
    return fail(fill("imagen de {}x{}: pasa del límite de {} en cada lado", size.width, size.height,
                     kVp9MaxSide),
                ErrorKind::InvalidData);
  }
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);

  if (!open || config.g_w != width || config.g_h != height) {
    if (auto opened = open_for(width, height); !opened) return std::unexpected(opened.error());
    keyframe = true;
  }

  if (!fitter) fitter.emplace(settings.max_width);
  const capture::RawFrame& fitted = fitter->fit(frame);
  // libyuv's "ARGB" is B, G, R, A in memory: our pixels. Its alpha is not read for J420.
  libyuv::ARGBToJ420(fitted.pixels.data(), static_cast<int>(fitted.stride),
                     image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                     image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                     image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V],
                     static_cast<int>(width), static_cast<int>(height));

  const vpx_codec_pts_t pts = next_pts();
  // The time since the frame before, which libvpx takes as the frame rate.
  const unsigned long duration =
      last_pts < 0 ? (tuning.fixed_interval_ms ? tuning.fixed_interval_ms : kFirstIntervalMs)
                   : static_cast<unsigned long>(pts - last_pts);
  last_pts = pts;

  if (tuning.cap_keyframes) {
    if (auto paced = pace_quantizers(keyframe, duration); !paced)
      return std::unexpected(paced.error());
  }

  if (vpx_codec_encode(&codec, image, pts, duration, keyframe ? VPX_EFLAG_FORCE_KF : 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    return fail(detail::vpx_text(&codec), ErrorKind::Other);
  }

  // With no look-ahead and no frame dropping one frame goes in, one packet comes out.
  const vpx_codec_cx_pkt_t* packets[4];
  std::size_t count = 0, bytes = 0;
  bool key = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    if (count == std::size(packets)) return fail("el codificador VP9 dio demasiados paquetes");
    packets[count++] = packet;
    bytes += packet->data.frame.sz;
    key = key || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
  }
  if (bytes == 0) return fail("el codificador VP9 no dio ningún fotograma");
  ++frames_since_open;
  int quantizer = 0;
  if (vpx_codec_control_(&codec, VP8E_GET_LAST_QUANTIZER_64, &quantizer) != VPX_CODEC_OK)
    quantizer = static_cast<int>(config.rc_max_quantizer);
  last_quantizer = static_cast<unsigned>(quantizer);
  if (key) {
    key_quantizer = last_quantizer;
    key_bytes = bytes;
  }

  std::vector<std::uint8_t> record(room.front + kVp9HeaderSize + bytes + room.back);
  std::uint8_t* out = record.data() + room.front;
  out[0] = kVp9FrameKind;
  out[1] = key ? kVp9KeyframeFlag : 0;
  out[2] = static_cast<std::uint8_t>(width >> 8);
  out[3] = static_cast<std::uint8_t>(width);
  out[4] = static_cast<std::uint8_t>(height >> 8);
  out[5] = static_cast<std::uint8_t>(height);
  out += kVp9HeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out, packets[i]->data.frame.buf, packets[i]->data.frame.sz);
    out += packets[i]->data.frame.sz;
  }
  return record;
}

}  // namespace kalondra::media
