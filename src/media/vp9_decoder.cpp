#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_frame_buffer.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "base/fill.h"
#include "media/vp9.h"
#include "media/vpx_text.h"

namespace kalondra::media {

namespace {

// What the uncompressed header at the start of a VP9 frame says, read before libvpx sees the
// frame: the profile, whether it is a keyframe, and the coded size when the frame gives one.
struct FrameStart {
  unsigned profile = 0;
  bool keyframe = false;
  bool show_existing = false;  // shows a reference again: no new picture, no size of its own
  // Keyframes and intra-only frames always give their size; inter frames either give it or
  // take a reference's (nothing here).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

Result<FrameStart> read_frame_start(std::span<const std::uint8_t> data) {
  std::size_t bit = 0;
  bool truncated = false;
  const auto read = [&](unsigned bits = 1) -> std::uint32_t {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
      if (bit / 8 >= data.size()) {
        truncated = true;
        return 0;
      }
      value = value << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
      ++bit;
    }
    return value;
  };
  const auto too_short = [] { return fail("fotograma VP9 truncado", ErrorKind::InvalidData); };
  if (read(2) != 2 || truncated)
    return fail("no empieza como un fotograma VP9", ErrorKind::InvalidData);
  FrameStart start;
  start.profile = read();
  start.profile |= read() << 1;
  if (start.profile == 3) read();        // reserved
  if (start.profile != 0) return start;  // refused by the caller; the rest differs
  start.show_existing = read() != 0;
  if (start.show_existing) return truncated ? too_short() : Result<FrameStart>(start);
  start.keyframe = read() == 0;
  const bool show_frame = read() != 0;
  const bool error_resilient = read() != 0;
  const auto frame_size = [&] {
    const std::uint32_t width = read(16) + 1;
    const std::uint32_t height = read(16) + 1;
    start.size.emplace(width, height);
  };
  constexpr std::uint32_t kSyncCode = 0x498342;
  if (start.keyframe) {
    if (read(24) != kSyncCode && !truncated)
      return fail("fotograma clave VP9 sin su código de sincronía", ErrorKind::InvalidData);
    if (read(3) != 7) read();  // colour space, then the range unless it is RGB
    frame_size();
  } else {
    const bool intra_only = show_frame ? false : read() != 0;
    if (!error_resilient) read(2);  // how the contexts are reset
    if (intra_only) {
      if (read(24) != kSyncCode && !truncated)
        return fail("fotograma VP9 sin su código de sincronía", ErrorKind::InvalidData);
      read(8);  // the references it refreshes
      frame_size();
    } else {
      read(8);
      read(3 * 4);  // three references: index and sign bias
      bool found = false;
      for (int i = 0; i < 3 && !found && !truncated; ++i) found = read() != 0;
      if (!found) frame_size();
    }
  }
  if (truncated) return too_short();
  return start;
}

// Whether libvpx would read `data` as a superframe (several frames and an index at the end).
// Our encoder makes one frame per record; a record of several could change size between them.
bool is_superframe(std::span<const std::uint8_t> data) {
  const std::uint8_t marker = data.back();
  if ((marker & 0xE0) != 0xC0) return false;
  const std::size_t frames = (marker & 0x7) + 1;
  const std::size_t size_bytes = ((marker >> 3) & 0x3) + 1;
  const std::size_t index_size = 2 + size_bytes * frames;
  return data.size() >= index_size && data[data.size() - index_size] == marker;
}

// Bytes libvpx asks for one frame buffer of width x height, with room to spare: luma and both
// chroma planes with the widest border and alignment it uses, doubled.
std::size_t frame_buffer_bound(std::uint32_t width, std::uint32_t height) {
  constexpr std::size_t kBorder = 160;
  const std::size_t luma =
      ((width + 7) / 8 * 8 + 2 * kBorder + 32) * ((height + 7) / 8 * 8 + 2 * kBorder);
  return 2 * luma + 65536;
}

}  // namespace

struct Vp9Decoder::Codec {
  unsigned threads = 2;
  vpx_codec_ctx_t codec{};
  bool open = false;
  bool needs_keyframe = true;
  std::uint32_t width = 0;  // of the stream, from its last keyframe
  std::uint32_t height = 0;

  // Frame buffers handed to libvpx: ours, so that a frame cannot ask for more memory than its
  // record's sizes allow, and reused from frame to frame.
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    bool in_use = false;
  };
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::size_t buffer_limit = 0;  // largest buffer the frame being decoded may ask for

  ~Codec() { close(); }

  void close() {
    if (open) vpx_codec_destroy(&codec);
    open = false;
    shown = nullptr;
    for (auto& buffer : buffers) buffer->in_use = false;
  }

  // The image libvpx gave for the last frame decoded; valid until the next decode.
  const vpx_image_t* shown = nullptr;

  Picture picture_of(const vpx_image_t& image, std::shared_ptr<PixelPool> pool) const {
    std::vector<std::uint8_t> rgb = pool ? pool->take() : std::vector<std::uint8_t>();
    rgb.resize(std::size_t{image.d_w} * image.d_h * 3);
    // libyuv's "RAW" is R, G, B in memory, what a Picture holds.
    libyuv::J420ToRAW(
        image.planes[VPX_PLANE_Y], image.stride[VPX_PLANE_Y], image.planes[VPX_PLANE_U],
        image.stride[VPX_PLANE_U], image.planes[VPX_PLANE_V], image.stride[VPX_PLANE_V], rgb.data(),
        static_cast<int>(image.d_w) * 3, static_cast<int>(image.d_w), static_cast<int>(image.d_h));
    return Picture(image.d_w, image.d_h, std::move(rgb), std::move(pool));
  }

  static int get_buffer(void* self, std::size_t min_size, vpx_codec_frame_buffer_t* fb) {
    auto* codec = static_cast<Codec*>(self);
    if (min_size > codec->buffer_limit) return -1;
    Buffer* chosen = nullptr;
    for (auto& buffer : codec->buffers) {
      if (buffer->in_use) continue;
      if (buffer->size >= min_size) {
        chosen = buffer.get();
        break;
      }
      if (!chosen) chosen = buffer.get();  // too small: grown below
    }
    try {
      if (!chosen) chosen = codec->buffers.emplace_back(std::make_unique<Buffer>()).get();
      if (chosen->size < min_size) {
        chosen->data.reset();
        chosen->size = 0;
        // libvpx wants new memory cleared (its borders are read before they are written).
        chosen->data = std::make_unique<std::uint8_t[]>(min_size);
        chosen->size = min_size;
      }
    } catch (const std::bad_alloc&) {
      return -1;
    }
    chosen->in_use = true;
    fb->data = chosen->data.get();
    fb->size = chosen->size;
    fb->priv = chosen;
    return 0;
  }

  static int release_buffer(void*, vpx_codec_frame_buffer_t* fb) {
    if (fb->priv) static_cast<Buffer*>(fb->priv)->in_use = false;
    return 0;
  }

  Result<void> open_decoder() {
    close();
    vpx_codec_dec_cfg_t config{};
    config.threads = threads;
    vpx_codec_err_t status = vpx_codec_dec_init(&codec, vpx_codec_vp9_dx(), &config, 0);
    if (status != VPX_CODEC_OK) {
      return fail(
          fill("no se pudo preparar el decodificador VP9: {}", vpx_codec_err_to_string(status)));
    }
    open = true;
    status = vpx_codec_set_frame_buffer_functions(&codec, &Codec::get_buffer,
                                                  &Codec::release_buffer, this);
    if (status == VPX_CODEC_OK && threads > 1)
      status = vpx_codec_control_(&codec, VP9D_SET_ROW_MT, 1);
    if (status != VPX_CODEC_OK) {
      Error error(detail::vpx_text(&codec));
      close();
      return std::unexpected(std::move(error.context("ajustando el decodificador VP9")));
    }
    return {};
  }

  Result<Picture> decode(std::span<const std::uint8_t> record, std::shared_ptr<PixelPool> pool);
};

Vp9Decoder::Vp9Decoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
Vp9Decoder::~Vp9Decoder() = default;

Result<std::unique_ptr<Vp9Decoder>> Vp9Decoder::create(unsigned threads) {
  auto codec = std::make_unique<Codec>();
  codec->threads = std::clamp(threads, 1u, 64u);
  // Opened here once so that a libvpx without VP9 shows at once, not at the first frame.
  if (auto opened = codec->open_decoder(); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<Vp9Decoder>(new Vp9Decoder(std::move(codec)));
}

bool Vp9Decoder::needs_keyframe() const { return codec_->needs_keyframe; }

Result<Picture> Vp9Decoder::decode(std::span<const std::uint8_t> record,
                                   std::shared_ptr<PixelPool> pool) {
  codec_->shown = nullptr;  // also for a record refused before it reaches libvpx
  auto picture = codec_->decode(record, std::move(pool));
  if (!picture) {
    codec_->needs_keyframe = true;
    return std::unexpected(std::move(picture.error().context("decodificando VP9")));
  }
  codec_->needs_keyframe = false;
  return picture;
}

Result<Picture> Vp9Decoder::again(std::shared_ptr<PixelPool> pool) {
  if (!codec_->shown) return fail("no hay ninguna imagen VP9 a mano", ErrorKind::InvalidData);
  return codec_->picture_of(*codec_->shown, std::move(pool));
}

Result<Picture> Vp9Decoder::Codec::decode(std::span<const std::uint8_t> record,
                                          std::shared_ptr<PixelPool> pool) {
  auto frame = parse_vp9_record(record);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (frame->width == 0 || frame->height == 0 || frame->width > kVp9MaxSide ||
      frame->height > kVp9MaxSide) {
    return fail(fill("fotograma de {}x{}: cada lado ha de ir de 1 a {}", frame->width,
                     frame->height, kVp9MaxSide),
                ErrorKind::InvalidData);
  }
  if (frame->data.size() > UINT_MAX)
    return fail("fotograma VP9 demasiado grande", ErrorKind::InvalidData);

  if (is_superframe(frame->data))
    return fail("varios fotogramas VP9 en un registro", ErrorKind::InvalidData);
  auto start = read_frame_start(frame->data);
  if (!start) return std::unexpected(std::move(start.error()));
  if (start->profile != 0) {
    return fail(fill("perfil VP9 {} no admitido (solo el 0)", start->profile),
                ErrorKind::InvalidData);
  }
  if (start->keyframe != frame->keyframe) {
    return fail(
        start->keyframe ? "fotograma clave sin la marca de clave" : "marcado como clave sin serlo",
        ErrorKind::InvalidData);
  }
  if (!start->keyframe && needs_keyframe)
    return fail("se espera un fotograma clave", ErrorKind::InvalidData);
  // Only a keyframe changes the size: every reference then has the stream's size, so a frame
  // that takes its size from one has it too, and no frame makes libvpx allocate for more than
  // its record's sizes.
  if (!start->keyframe && (frame->width != width || frame->height != height)) {
    return fail(fill("el registro dice {}x{} y el flujo es de {}x{}", frame->width, frame->height,
                     width, height),
                ErrorKind::InvalidData);
  }
  if (start->size && (start->size->first != frame->width || start->size->second != frame->height)) {
    return fail(fill("el registro dice {}x{} y el fotograma {}x{}", frame->width, frame->height,
                     start->size->first, start->size->second),
                ErrorKind::InvalidData);
  }

  if (start->keyframe) {
    // libvpx's own reading of the keyframe's header: whatever it refuses never reaches the
    // decoder.
    vpx_codec_stream_info_t info{};
    info.sz = sizeof info;
    const vpx_codec_err_t peeked = vpx_codec_peek_stream_info(
        vpx_codec_vp9_dx(), frame->data.data(), static_cast<unsigned>(frame->data.size()), &info);
    if (peeked != VPX_CODEC_OK)
      return fail(vpx_codec_err_to_string(peeked), ErrorKind::InvalidData);
    // After an error libvpx's state is not to be trusted: a keyframe starts a fresh decoder.
    if (needs_keyframe || !open) {
      if (auto opened = open_decoder(); !opened) return std::unexpected(opened.error());
    }
  }

  buffer_limit = frame_buffer_bound(frame->width, frame->height);
  if (vpx_codec_decode(&codec, frame->data.data(), static_cast<unsigned>(frame->data.size()),
                       nullptr, 0) != VPX_CODEC_OK) {
    Error error(detail::vpx_text(&codec), ErrorKind::InvalidData);
    close();
    return std::unexpected(std::move(error));
  }
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* image = vpx_codec_get_frame(&codec, &iter);
  const vpx_image_t* later = image;
  while (later) later = vpx_codec_get_frame(&codec, &iter);  // drained, not shown
  if (!image) {
    close();
    return fail("el fotograma no da ninguna imagen", ErrorKind::InvalidData);
  }
  if (image->fmt != VPX_IMG_FMT_I420 || image->bit_depth != 8) {
    close();
    return fail("formato de imagen no admitido", ErrorKind::InvalidData);
  }
  if (image->d_w != frame->width || image->d_h != frame->height) {
    const std::string text = fill("el registro dice {}x{} y el fotograma da {}x{}", frame->width,
                                  frame->height, image->d_w, image->d_h);
    close();
    return fail(text, ErrorKind::InvalidData);
  }
  width = frame->width;
  height = frame->height;

  shown = image;
  return picture_of(*image, std::move(pool));
}

}  // namespace kalondra::media
