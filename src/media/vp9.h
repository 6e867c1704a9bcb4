#pragma once
// The VP9 screen stream that two of our own ends agree on instead of whole JPEG frames. The host
// encodes every screen image it sends into one VP9 frame (an inter frame after the first), the
// viewer decodes them in order. The stream is reliable and nothing in it may be skipped: the
// host paces the encoder instead of dropping what it encoded, and a viewer that could not decode
// a frame asks for a keyframe and waits for it.
//
// Records (the plaintext of protected records, like records.h):
//   kind 16, host → viewer: [16][flags][width u16 BE][height u16 BE][one VP9 frame]
//     flags bit 0: keyframe; the other bits are written as 0 and ignored when read. The sizes
//     are those of the coded picture.
//   kind 17, viewer → host: [17], a keyframe request; bytes after the first are ignored.
//
// Colour: full-range BT.601 4:2:0 (libyuv's J420) on both ends, from BGRX screen images to RGB
// pictures.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "capture/frame_source.h"
#include "media/decoder.h"
#include "media/encoder.h"
#include "media/picture.h"

namespace kalondra::media {

inline constexpr std::uint8_t kVp9FrameKind = 16;
inline constexpr std::uint8_t kKeyframeRequestKind = 17;
// Kind, flags, width and height in front of the VP9 frame.
inline constexpr std::size_t kVp9HeaderSize = 6;
inline constexpr std::uint8_t kVp9KeyframeFlag = 0x01;

struct Vp9Settings {
  // 1-100, the --quality option. It sets the coarsest quantizer the encoder may use (VP9's
  // 0-63 scale): 1 → 63, 75 → 38, 100 → 8, linear in between on each side of 75; the finest is
  // 24 below it (at least 2). Whatever the rate, no inter frame is coarser than that, except
  // right after a keyframe: a keyframe is sized to about 100 ms of the target rate (down to the
  // coarsest quantizer, 63), and the frames after it refine it a few quantizer steps per frame.
  std::uint8_t quality = 75;
  // 0: never scale. Otherwise the JPEG encoder's rule (box_filter.h): a wider screen is shrunk
  // to max_width, the height in proportion, truncated, at least 1.
  std::uint32_t max_width = 1920;
  unsigned threads = 2;  // encoder threads; the picture is cut into as many tile columns
  // Rate until the first set_target_rate().
  std::uint64_t start_bits_per_second = 4'000'000;
};

namespace detail {
// Choices that the benchmark compares; the defaults are what the stream uses.
struct Vp9Tuning {
  int speed = 8;              // libvpx cpu-used, 5-9 for realtime
  bool constant_rate = true;  // CBR; false: VBR
  unsigned aq_mode = 0;       // 0 none, 3 cyclic refresh
  // Keyframes sized by the rate and refinement a few steps per frame; false: libvpx's own
  // rate control within the quality's quantizers.
  bool cap_keyframes = true;
  // Every frame this many milliseconds after the one before instead of the steady clock's
  // reading: the same input then gives the same bytes.
  std::uint32_t fixed_interval_ms = 0;
};
}  // namespace detail

// One per host session. Not thread-safe: encode() and set_target_rate() are called from one
// thread (the producer's).
class Vp9Encoder {
 public:
  static Result<std::unique_ptr<Vp9Encoder>> create(Vp9Settings settings,
                                                    detail::Vp9Tuning tuning = {});
  ~Vp9Encoder();
  Vp9Encoder(const Vp9Encoder&) = delete;
  Vp9Encoder& operator=(const Vp9Encoder&) = delete;

  // One BGRX image (byte 3 of each pixel ignored) → one kind-16 record, with `room` kept around
  // it as encode_frame() does. Every call that succeeds yields a frame the decoder must see: the
  // encoder never drops one. The first frame, the first after a change of (scaled) size, and a
  // frame with `keyframe` set are keyframes. After an error the next frame is a keyframe.
  Result<std::vector<std::uint8_t>> encode(const capture::RawFrame& frame, bool keyframe,
                                           RecordRoom room = {});

  // The rate the encoder aims at from the next frame on, e.g. the measured delivery rate.
  // Clamped to 100 kbit/s - 1 Gbit/s.
  void set_target_rate(std::uint64_t bits_per_second);

 private:
  struct Codec;
  explicit Vp9Encoder(std::unique_ptr<Codec> codec);
  std::unique_ptr<Codec> codec_;
};

// A kind-16 record as read; `data` points into the record.
struct Vp9Frame {
  bool keyframe = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::span<const std::uint8_t> data;
};

// Reads the header of a kind-16 record (sizes not checked here; the frame must not be empty).
Result<Vp9Frame> parse_vp9_record(std::span<const std::uint8_t> record);

// The byte 17.
std::vector<std::uint8_t> make_keyframe_request();

// Largest width or height the VP9 decoder accepts (the JPEG decoder's limit); the encoder
// refuses to make larger frames.
inline constexpr std::uint32_t kVp9MaxSide = kMaxDecodedSide;

// One per viewer session; not thread-safe.
class Vp9Decoder {
 public:
  static Result<std::unique_ptr<Vp9Decoder>> create(unsigned threads = 2);
  ~Vp9Decoder();
  Vp9Decoder(const Vp9Decoder&) = delete;
  Vp9Decoder& operator=(const Vp9Decoder&) = delete;

  // Decodes one kind-16 record into an RGB picture whose memory comes from `pool` when it is
  // not null. Refused (ErrorKind::InvalidData): a record that does not parse, sizes of 0 or above
  // kVp9MaxSide, a frame whose header gives another size than the record's, an inter frame of
  // another size than its keyframe, several frames in one record, a profile other than 0, a
  // keyframe flag that the frame itself contradicts, an inter frame while a keyframe is needed,
  // data libvpx cannot decode (its own text under a Spanish context), a decoded size other than
  // the header's. The sizes are checked before libvpx sees the frame, so its memory is bounded
  // by the header's sizes. After any error a keyframe is needed again: inter frames are refused
  // without reaching libvpx until one arrives, so no damaged picture is ever returned.
  Result<Picture> decode(std::span<const std::uint8_t> record,
                         std::shared_ptr<PixelPool> pool = nullptr);

  // The picture of the frame decode() returned last, converted again (to show it again with
  // other tiles laid over it) without a copy kept of every picture. Refused when there is none:
  // before the first frame, and after a record that decode() refused.
  Result<Picture> again(std::shared_ptr<PixelPool> pool = nullptr);

  // True before the first keyframe and after an error, until a keyframe decodes.
  bool needs_keyframe() const;

 private:
  struct Codec;
  explicit Vp9Decoder(std::unique_ptr<Codec> codec);
  std::unique_ptr<Codec> codec_;
};

}  // namespace kalondra::media
