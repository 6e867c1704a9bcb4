#include "media/vp9.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "media/box_filter.h"
#include "support/painted_frame.h"

namespace kalondra::media {
namespace {

using capture::RawFrame;
using Bytes = std::vector<std::uint8_t>;

using kalondra::testing::Bgr;
using kalondra::testing::Painter;

// Byte 3 of each pixel is undefined in screen images: here it is not 255, and must not matter.
RawFrame make_frame(std::uint32_t width, std::uint32_t height, const Painter& paint,
                    std::size_t stride = 0) {
  return kalondra::testing::painted_frame(width, height, paint, stride, 0x5A);
}

// A window on a desktop: a title bar, a light text area with rows of dark glyph-like strokes,
// and a gradient beside it.
Bgr desktop(std::uint32_t x, std::uint32_t y) {
  if (y < 12) return {150, 90, 40};  // title bar
  if (x < 200) {
    const std::uint32_t row = (y - 12) % 14, column = x % 8;
    const bool stroke = row >= 3 && row < 11 && column < 6 &&
                        ((column == 0 || column == 4) || row == 3 || row == 10 ||
                         ((x / 8 + y / 14) % 3 == 0 && row == 7));
    return stroke ? Bgr{30, 30, 30} : Bgr{245, 245, 245};
  }
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 2),
          static_cast<std::uint8_t>(255 - x / 2)};
}

// The same screen with one glyph-sized cell in the text area changed, as typing does.
Painter typed(std::uint32_t cell_x, std::uint32_t cell_y) {
  return [=](std::uint32_t x, std::uint32_t y) {
    if (x >= cell_x && x < cell_x + 6 && y >= cell_y && y < cell_y + 8 && (x + y) % 2 == 0)
      return Bgr{20, 20, 160};
    return desktop(x, y);
  };
}

// Deterministic timing: frames 100 ms apart, so the same input gives the same bytes.
detail::Vp9Tuning steady_tuning() {
  detail::Vp9Tuning tuning;
  tuning.fixed_interval_ms = 100;
  return tuning;
}

std::unique_ptr<Vp9Encoder> make_encoder(Vp9Settings settings = {}) {
  auto encoder = Vp9Encoder::create(settings, steady_tuning());
  EXPECT_TRUE(encoder) << encoder.error().one_line();
  return std::move(*encoder);
}

std::unique_ptr<Vp9Decoder> make_decoder() {
  auto decoder = Vp9Decoder::create(2);
  EXPECT_TRUE(decoder) << decoder.error().one_line();
  return std::move(*decoder);
}

Bytes encode(Vp9Encoder& encoder, const RawFrame& frame, bool keyframe = false) {
  auto record = encoder.encode(frame, keyframe);
  EXPECT_TRUE(record) << record.error().one_line();
  return record ? std::move(*record) : Bytes{};
}

bool is_key(const Bytes& record) { return record.size() > 1 && (record[1] & 1) != 0; }

struct Difference {
  int max = 0;
  double mean = 0;
};

// Channel by channel between an RGB picture and a BGRX image of the same size.
Difference difference(const Picture& picture, const std::uint8_t* bgrx, std::size_t stride) {
  Difference d;
  std::uint64_t sum = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const int got = picture.rgb[(std::size_t{y} * picture.width + x) * 3 + c];
        const int want = bgrx[y * stride + std::size_t{x} * 4 + (2 - c)];
        const int e = std::abs(got - want);
        d.max = std::max(d.max, e);
        sum += static_cast<std::uint64_t>(e);
      }
  d.mean = static_cast<double>(sum) / (3.0 * picture.width * picture.height);
  return d;
}

TEST(Vp9Record, ParsesTheHeaderAndRefusesWhatItCannotRead) {
  const Bytes key = {16, 0xFF, 0x07, 0x80, 0x04, 0x38, 0xAA, 0xBB};
  auto parsed = parse_vp9_record(key);
  ASSERT_TRUE(parsed) << parsed.error().one_line();
  EXPECT_TRUE(parsed->keyframe);  // only bit 0 counts; the others are ignored
  EXPECT_EQ(parsed->width, 1920);
  EXPECT_EQ(parsed->height, 1080);
  EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), (Bytes{0xAA, 0xBB}));
  const Bytes inter_record = {16, 0xFE, 0, 1, 0, 2, 0};
  auto inter = parse_vp9_record(inter_record);
  ASSERT_TRUE(inter);
  EXPECT_FALSE(inter->keyframe);

  struct Case {
    Bytes record;
    std::string error;
  };
  const Case cases[] = {
      {{}, "registro vacío"},
      {{1, 0, 1, 0, 1, 0, 0}, "no es un fotograma VP9 sino un registro de tipo 1"},
      {{17}, "no es un fotograma VP9 sino un registro de tipo 17"},
      {{16}, "fotograma VP9 demasiado corto"},
      {{16, 1, 0, 64, 0, 48}, "fotograma VP9 demasiado corto"},  // header alone
  };
  for (const Case& c : cases) {
    auto refused = parse_vp9_record(c.record);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().one_line(), c.error);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
  }
  EXPECT_EQ(make_keyframe_request(), Bytes{kKeyframeRequestKind});
}

TEST(Vp9Codec, DecodedPicturesStayCloseToTheScreen) {
  struct Case {
    std::uint8_t quality;
    Difference first;    // the keyframe, which may be coarse
    Difference settled;  // once the frames after it refined the same screen
  };
  // Bounds with some margin over what the codec gives (4:2:0 chroma costs the most at the edges
  // of coloured strokes).
  const Case cases[] = {
      {75, {40, 5.5}, {24, 2.2}}, {100, {40, 5.5}, {14, 0.9}}, {20, {40, 5.5}, {45, 5.0}}};
  const RawFrame screen = make_frame(320, 200, desktop);
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.quality});
    auto encoder = make_encoder({.quality = c.quality});
    auto decoder = make_decoder();
    for (int i = 0; i < 40; ++i) {
      auto picture = decoder->decode(encode(*encoder, screen));
      ASSERT_TRUE(picture) << picture.error().one_line();
      ASSERT_EQ(picture->width, 320u);
      ASSERT_EQ(picture->height, 200u);
      ASSERT_EQ(picture->rgb.size(), 320u * 200 * 3);
      if (i != 0 && i != 39) continue;
      const Difference d = difference(*picture, screen.pixels.data(), screen.stride);
      const Difference& bound = i == 0 ? c.first : c.settled;
      EXPECT_LE(d.max, bound.max) << "frame " << i;
      EXPECT_LE(d.mean, bound.mean) << "frame " << i;
    }
  }
}

TEST(Vp9Codec, FlatColoursComeBackExactlyEnough) {
  // Full-range colour on both ends: black, white and saturated panels keep their values.
  const Bgr colours[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {40, 160, 40}};
  for (const Bgr colour : colours) {
    const RawFrame frame = make_frame(64, 48, [&](std::uint32_t, std::uint32_t) { return colour; });
    auto encoder = make_encoder();
    auto decoder = make_decoder();
    auto picture = decoder->decode(encode(*encoder, frame));
    ASSERT_TRUE(picture) << picture.error().one_line();
    EXPECT_LE(difference(*picture, frame.pixels.data(), frame.stride).max, 6)
        << int{colour.r} << "," << int{colour.g} << "," << int{colour.b};
  }
}

TEST(Vp9Codec, SizesFollowTheWidthLimit) {
  struct Case {
    std::uint32_t width, height, max_width;
    std::uint16_t out_width, out_height;
    std::size_t stride;
  };
  const Case cases[] = {
      {640, 360, 640, 640, 360, 0},  // exactly the limit: not scaled
      {800, 450, 640, 640, 360, 0},
      {683, 384, 512, 512, 287, 0},  // height truncated
      {300, 200, 0, 300, 200, 0},    // no limit
      {33, 17, 1920, 33, 17, 0},     // odd sizes: chroma rounds up
      {1, 1, 1920, 1, 1, 0},
      {640, 2, 64, 64, 1, 0},            // at least one row
      {97, 31, 0, 97, 31, 97 * 4 + 12},  // row padding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " max " << c.max_width);
    const RawFrame frame = make_frame(c.width, c.height, desktop, c.stride);
    auto encoder = make_encoder({.max_width = c.max_width});
    auto decoder = make_decoder();
    Result<Picture> picture;
    for (int i = 0; i < 20; ++i) {  // until the frames after the keyframe refined it
      const Bytes record = encode(*encoder, frame);
      auto parsed = parse_vp9_record(record);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->width, c.out_width);
      EXPECT_EQ(parsed->height, c.out_height);
      picture = decoder->decode(record);
      ASSERT_TRUE(picture) << picture.error().one_line();
    }
    ASSERT_EQ(picture->width, c.out_width);
    ASSERT_EQ(picture->height, c.out_height);
    // What is coded is the box filter's image, as the JPEG stream would send it.
    const bool scaled = c.out_width != c.width;
    const auto shrunk = scaled ? box_scale(frame.pixels.data(), frame.stride, c.width, c.height,
                                           c.out_width, c.out_height)
                               : nullptr;
    const Difference d = scaled ? difference(*picture, shrunk.get(), std::size_t{c.out_width} * 4)
                                : difference(*picture, frame.pixels.data(), frame.stride);
    EXPECT_LE(d.mean, 3.0);
  }
}

TEST(Vp9Codec, KeyframesAtTheStartOnRequestAndOnResize) {
  auto encoder = make_encoder();
  auto decoder = make_decoder();
  const RawFrame small = make_frame(160, 120, desktop);
  const RawFrame large = make_frame(200, 150, desktop);
  struct Step {
    const RawFrame* frame;
    bool force;
    bool key;
  };
  const Step steps[] = {
      {&small, false, true},                                                 // first frame
      {&small, false, false}, {&small, false, false}, {&small, true, true},  // forced
      {&small, false, false}, {&large, false, true},                         // new size
      {&large, false, false}, {&small, false, true},                         // and back
      {&small, false, false},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    const Bytes record = encode(*encoder, *s.frame, s.force);
    EXPECT_EQ(is_key(record), s.key);
    EXPECT_EQ(record[1] & 0xFE, 0) << "other flag bits are written as 0";
    auto picture = decoder->decode(record);
    ASSERT_TRUE(picture) << picture.error().one_line();
    EXPECT_EQ(picture->width, s.frame->width);
  }
}

TEST(Vp9Codec, SmallChangeOnAStillScreenMakesASmallRecord) {
  auto encoder = make_encoder();
  auto decoder = make_decoder();
  const RawFrame still = make_frame(640, 360, desktop);
  const Bytes key = encode(*encoder, still);
  ASSERT_TRUE(decoder->decode(key));
  // The frames after a keyframe refine the still screen for a while, then there is nothing left
  // to send.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(decoder->decode(encode(*encoder, still)));
  const Bytes unchanged = encode(*encoder, still);
  const Bytes one_glyph = encode(*encoder, make_frame(640, 360, typed(48, 43)));
  EXPECT_FALSE(is_key(one_glyph));
  EXPECT_LT(unchanged.size() * 100, key.size()) << unchanged.size() << " against " << key.size();
  EXPECT_LT(one_glyph.size() * 10, key.size()) << one_glyph.size() << " against " << key.size();
  ASSERT_TRUE(decoder->decode(unchanged));
  auto picture = decoder->decode(one_glyph);
  ASSERT_TRUE(picture) << picture.error().one_line();
  // The typed glyph itself arrived: its pixels are reddish where the screen was light grey.
  const std::size_t at = (std::size_t{44} * 640 + 48) * 3;  // (48, 44): x + y even
  EXPECT_GT(int{picture->rgb[at]} - int{picture->rgb[at + 2]}, 40);
}

TEST(Vp9Codec, RoomAroundTheRecordLeavesTheRecordAsItIs) {
  const RawFrame frame = make_frame(96, 64, desktop);
  auto plain_encoder = make_encoder();
  auto roomy_encoder = make_encoder();
  const RecordRoom room{9, 33};
  for (int i = 0; i < 3; ++i) {
    auto plain = plain_encoder->encode(frame, false);
    auto roomy = roomy_encoder->encode(frame, false, room);
    ASSERT_TRUE(plain && roomy);
    ASSERT_EQ(roomy->size(), room.front + plain->size() + room.back);
    EXPECT_TRUE(std::equal(plain->begin(), plain->end(), roomy->begin() + room.front));
  }
}

TEST(Vp9Codec, RateFollowsTheTarget) {
  // A screen that changes everywhere each frame in a way motion search cannot follow (stripes
  // that turn): the rate decides the sizes. A shifted desktop would not do: it costs the
  // encoder so little that even the finest quantizer stays far below a low rate.
  const auto moving = [](std::uint32_t step) {
    const double angle = 0.35 * step;
    const double cx = std::cos(angle) / 5, cy = std::sin(angle) / 5;
    return make_frame(320, 240, [=](std::uint32_t x, std::uint32_t y) {
      const double wave = std::sin(x * cx + y * cy) * std::sin(x * cy - y * cx * 0.7);
      const auto v = static_cast<std::uint8_t>(128 + 110 * wave);
      return Bgr{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(x + y)};
    });
  };
  // The rate changes on a running encoder, as the measured delivery rate makes it; the sizes
  // are compared once the rate control settled (frames 15-29, 10 frames a second).
  std::size_t settled[2] = {};
  const std::uint64_t rates[2] = {200'000, 20'000'000};
  for (int r = 0; r < 2; ++r) {
    auto encoder = make_encoder({.quality = 40});
    for (std::uint32_t i = 0; i < 5; ++i) encode(*encoder, moving(i));
    encoder->set_target_rate(rates[r]);
    for (std::uint32_t i = 5; i < 30; ++i) {
      const std::size_t size = encode(*encoder, moving(i)).size();
      if (i >= 15) settled[r] += size;
    }
  }
  // Quality 40 bounds the quantizer to 26-50, which bounds the ratio too.
  EXPECT_LT(settled[0] * 2, settled[1])
      << settled[0] << " at 200 kbit/s, " << settled[1] << " at 20 Mbit/s";
  // 200 kbit/s is 2500 bytes a frame; it may overshoot a little.
  EXPECT_LT(settled[0], 15u * 2500 * 3 / 2);
}

TEST(Vp9Codec, KeyframesAskedForMidStreamKeepToTheRateAndRefineGradually) {
  // At a low rate a keyframe asked for in the middle of a stream is sized by the rate, not by
  // the quantizer the inter frames reached; and none of the frames after it resends the screen
  // in one go.
  const RawFrame screen = make_frame(640, 360, desktop);
  struct Sizes {
    std::size_t forced = 0, largest_after = 0;
  };
  const auto run = [&](bool cap) {
    detail::Vp9Tuning tuning = steady_tuning();
    tuning.cap_keyframes = cap;
    auto encoder = Vp9Encoder::create({.start_bits_per_second = 300'000}, tuning);
    EXPECT_TRUE(encoder);
    Sizes sizes;
    for (int i = 0; i < 30; ++i) encode(**encoder, screen);
    const Bytes key = encode(**encoder, screen, true);
    EXPECT_TRUE(is_key(key));
    sizes.forced = key.size();
    for (int i = 0; i < 10; ++i)
      sizes.largest_after = std::max(sizes.largest_after, encode(**encoder, screen).size());
    return sizes;
  };
  const Sizes capped = run(true), free = run(false);
  EXPECT_LT(capped.forced * 2, free.forced) << capped.forced << " against " << free.forced;
  EXPECT_LE(capped.largest_after, capped.forced) << capped.largest_after;
}

TEST(Vp9Encoder, RefusesBadInput) {
  EXPECT_FALSE(Vp9Encoder::create({.quality = 0}));
  EXPECT_FALSE(Vp9Encoder::create({.quality = 101}));

  struct Case {
    RawFrame frame;
    std::uint32_t max_width;
    std::string error;
  };
  const Case cases[] = {
      {{Bytes(64), 16, 0, 4}, 1920, "codificando en VP9: fotograma de tamaño cero"},
      {{Bytes(7676 * 10), 7676, 1920, 10},
       1920,
       "codificando en VP9: fotograma incoherente: 1920x10 con stride 7676 y 76760 bytes"},
      {{Bytes(64), std::size_t{1} << 62, 4, 8},
       1920,
       "codificando en VP9: fotograma incoherente: 4x8 con stride 4611686018427387904 y 64 "
       "bytes"},
      {{Bytes(16385 * 4), 16385 * 4, 16385, 1},
       0,
       "codificando en VP9: imagen de 16385x1: pasa del límite de 16384 en cada lado"},
  };
  for (const Case& c : cases) {
    auto encoder = make_encoder({.max_width = c.max_width});
    auto record = encoder->encode(c.frame, false);
    ASSERT_FALSE(record) << c.error;
    EXPECT_EQ(record.error().one_line(), c.error);
  }
}

TEST(Vp9Encoder, AfterAnErrorTheNextFrameIsAKeyframe) {
  auto encoder = make_encoder();
  const RawFrame frame = make_frame(64, 48, desktop);
  ASSERT_TRUE(is_key(encode(*encoder, frame)));
  ASSERT_FALSE(is_key(encode(*encoder, frame)));
  ASSERT_FALSE(encoder->encode(RawFrame{Bytes(16), 16, 4, 0}, false));
  EXPECT_TRUE(is_key(encode(*encoder, frame)));
  EXPECT_FALSE(is_key(encode(*encoder, frame)));
}

// A decoder fed the first frames of a stream: `key` and the inter frames after it.
class Vp9DecoderErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto encoder = make_encoder();
    key_ = encode(*encoder, make_frame(128, 96, desktop));
    inter_ = encode(*encoder, make_frame(128, 96, typed(16, 15)));
    later_ = encode(*encoder, make_frame(128, 96, typed(24, 15)));
    ASSERT_TRUE(is_key(key_));
    ASSERT_FALSE(is_key(inter_));
    decoder_ = make_decoder();
  }

  // The decoder refuses `record` with an error whose text holds `error`, then needs a keyframe.
  void expect_refused(const Bytes& record, const std::string& error) {
    auto picture = decoder_->decode(record);
    ASSERT_FALSE(picture) << error;
    EXPECT_EQ(picture.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(picture.error().outermost(), "decodificando VP9");
    EXPECT_NE(picture.error().one_line().find(error), std::string::npos)
        << picture.error().one_line();
    EXPECT_TRUE(decoder_->needs_keyframe());
  }

  // The stream goes on only from a keyframe: the inter frame is refused until one came.
  void expect_recovery() {
    expect_refused(later_, "se espera un fotograma clave");
    auto picture = decoder_->decode(key_);
    ASSERT_TRUE(picture) << picture.error().one_line();
    EXPECT_FALSE(decoder_->needs_keyframe());
    auto next = decoder_->decode(inter_);
    ASSERT_TRUE(next) << next.error().one_line();
  }

  static Bytes with_size(Bytes record, std::uint16_t width, std::uint16_t height) {
    record[2] = static_cast<std::uint8_t>(width >> 8);
    record[3] = static_cast<std::uint8_t>(width);
    record[4] = static_cast<std::uint8_t>(height >> 8);
    record[5] = static_cast<std::uint8_t>(height);
    return record;
  }

  // A kind-16 record for a 128x96 stream whose VP9 frame is only the start of an inter or
  // intra-only frame's header, up to a size of its own, then zeros.
  struct OwnSize {
    std::uint32_t width, height;
    bool intra_only = false;
  };
  static Bytes inter_header(OwnSize own) {
    Bytes record = {kVp9FrameKind, 0, 0, 128, 0, 96};
    std::size_t bits = 0;
    const auto put = [&](std::uint32_t value, unsigned count) {
      for (unsigned i = count; i-- > 0; ++bits) {
        if (bits % 8 == 0) record.push_back(0);
        record.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (7 - bits % 8));
      }
    };
    put(2, 2);                       // frame marker
    put(0, 2);                       // profile 0
    put(0, 1);                       // a new frame
    put(1, 1);                       // not a keyframe
    put(own.intra_only ? 0 : 1, 1);  // shown; an intra-only frame is not
    put(0, 1);                       // not error resilient
    if (own.intra_only) {
      put(1, 1);
      put(0, 2);
      put(0x498342, 24);  // sync code
      put(0xFF, 8);       // refreshes every reference
    } else {
      put(0, 2);
      put(0x01, 8);
      put(0, 12);  // references 0, 0, 0
      put(0, 3);   // none of their sizes
    }
    put(own.width - 1, 16);
    put(own.height - 1, 16);
    record.resize(record.size() + 64, 0);
    return record;
  }

  Bytes key_, inter_, later_;
  std::unique_ptr<Vp9Decoder> decoder_;
};

TEST_F(Vp9DecoderErrors, InterFrameFirst) {
  EXPECT_TRUE(decoder_->needs_keyframe());
  expect_refused(inter_, "se espera un fotograma clave");
  expect_recovery();
}

TEST_F(Vp9DecoderErrors, EachRefusalIsCleanAndAKeyframeRecovers) {
  std::uint64_t noise = 7;
  Bytes random = {16, 1, 0, 128, 0, 96};
  for (int i = 0; i < 2000; ++i) {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    random.push_back(static_cast<std::uint8_t>(noise >> 56));
  }
  random[kVp9HeaderSize] = 0x82;  // starts like a VP9 keyframe, continues as noise

  Bytes truncated(key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(key_.size() / 2));
  Bytes flagged_inter = inter_;
  flagged_inter[1] = 1;
  Bytes unflagged_key = key_;
  unflagged_key[1] = 0;
  Bytes profile_one = key_;
  profile_one[kVp9HeaderSize] |= 0x20;
  Bytes not_vp9 = key_;
  not_vp9[kVp9HeaderSize] = 0x00;
  // Frames that give a size of their own, not their record's: libvpx would allocate for it
  // before anything else of the frame is read.
  const Bytes huge_inter = inter_header({.width = 65536, .height = 65536});
  const Bytes other_intra = inter_header({.width = 4000, .height = 3000, .intra_only = true});
  // Two frames and the index libvpx reads at the end of a record: the keyframe, then a copy of
  // a keyframe of another size.
  Bytes superframe = key_;
  Bytes other_key;
  {
    auto other = make_encoder();
    other_key = encode(*other, make_frame(320, 240, desktop));
  }
  const auto frame_sizes = {key_.size() - kVp9HeaderSize, other_key.size() - kVp9HeaderSize};
  superframe.insert(superframe.end(), other_key.begin() + kVp9HeaderSize, other_key.end());
  constexpr std::uint8_t kIndexMarker = 0xC0 | 3 << 3 | 1;  // 4-byte sizes, 2 frames
  superframe.push_back(kIndexMarker);
  for (const std::size_t size : frame_sizes)
    for (int i = 0; i < 4; ++i) superframe.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  superframe.push_back(kIndexMarker);

  struct Case {
    std::string name;
    Bytes record;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "registro vacío"},
      {"JPEG kind", {1, 0, 0, 128, 0, 96, 0xFF}, "registro de tipo 1"},
      {"header alone", {16, 1, 0, 128, 0, 96}, "demasiado corto"},
      {"zero width", with_size(key_, 0, 96), "fotograma de 0x96"},
      {"zero height", with_size(key_, 128, 0), "fotograma de 128x0"},
      {"huge sizes", with_size(key_, 65535, 65535), "fotograma de 65535x65535"},
      {"just too wide", with_size(key_, 16385, 96), "cada lado ha de ir de 1 a 16384"},
      {"header size mismatch", with_size(key_, 64, 96),
       "el registro dice 64x96 y el fotograma 128x96"},
      {"inter frame of a huge size of its own", huge_inter,
       "el registro dice 128x96 y el fotograma 65536x65536"},
      {"intra-only frame of another size", other_intra,
       "el registro dice 128x96 y el fotograma 4000x3000"},
      {"keyframe and a frame of another size", superframe, "varios fotogramas VP9 en un registro"},
      {"not VP9", not_vp9, "no empieza como un fotograma VP9"},
      {"profile 1", profile_one, "perfil VP9 1 no admitido"},
      {"inter marked as key", flagged_inter, "marcado como clave sin serlo"},
      {"key not marked", unflagged_key, "fotograma clave sin la marca de clave"},
      {"truncated keyframe", truncated, "decodificando VP9: "},
      {"random bytes", random, "decodificando VP9: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From a decoder in the middle of the stream, each time.
    ASSERT_TRUE(decoder_->decode(key_));
    ASSERT_FALSE(decoder_->needs_keyframe());
    expect_refused(c.record, c.error);
    expect_recovery();
  }
}

TEST_F(Vp9DecoderErrors, InterFrameOfAnotherSizeIsRefused) {
  ASSERT_TRUE(decoder_->decode(key_));
  expect_refused(with_size(inter_, 256, 192), "el registro dice 256x192 y el flujo es de 128x96");
  expect_recovery();
}

TEST_F(Vp9DecoderErrors, FrameOfAnotherStreamAfterAKeyframe) {
  // An inter frame that refers to pictures this decoder never had: whatever libvpx makes of
  // it, the picture has the header's size or is refused, and the decoder lives on.
  auto other = make_encoder();
  encode(*other, make_frame(128, 96, typed(100, 50)));
  const Bytes foreign = encode(*other, make_frame(128, 96, typed(60, 70)));
  ASSERT_TRUE(decoder_->decode(key_));
  if (auto picture = decoder_->decode(foreign)) {
    EXPECT_EQ(picture->rgb.size(), 128u * 96 * 3);
  }
  ASSERT_TRUE(decoder_->decode(key_));
  EXPECT_TRUE(decoder_->decode(inter_));
}

TEST(Vp9Decoder, PicturesTakeTheirMemoryFromThePool) {
  auto encoder = make_encoder();
  auto decoder = make_decoder();
  auto pool = std::make_shared<PixelPool>();
  const RawFrame frame = make_frame(160, 120, desktop);
  const std::uint8_t* first_memory = nullptr;
  {
    auto picture = decoder->decode(encode(*encoder, frame), pool);
    ASSERT_TRUE(picture);
    first_memory = picture->rgb.data();
  }  // back to the pool
  auto picture = decoder->decode(encode(*encoder, frame), pool);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb.data(), first_memory);
}

}  // namespace
}  // namespace kalondra::media
