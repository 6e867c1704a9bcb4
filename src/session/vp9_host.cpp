#include "session/vp9_host.h"

#include <algorithm>
#include <cstring>

#include "media/box_filter.h"
#include "media/encoder.h"
#include "media/tile_refiner.h"
#include "media/vp9.h"

namespace kalondra::session {

namespace {

// An exact-tiles record is cut to what the link carries in about this long, so that a change on
// a screen being refined waits little behind the refinement in flight.
constexpr double kRefinementSeconds = 0.02;
constexpr std::size_t kMinRefinementBytes = 8 * 1024;
constexpr std::size_t kMaxRefinementBytes = 256 * 1024;

std::vector<std::uint8_t> with_room(const std::vector<std::uint8_t>& record,
                                    media::RecordRoom room) {
  std::vector<std::uint8_t> out(room.front + record.size() + room.back);
  std::memcpy(out.data() + room.front, record.data(), record.size());
  return out;
}

}  // namespace

void Vp9HostLink::request_keyframe() {
  keyframe_ = true;
  if (wake_producer_) wake_producer_();
}

void Vp9HostLink::set_delivery_rate(double bytes_per_second) {
  if (bytes_per_second > 0) bits_per_second_ = static_cast<std::uint64_t>(bytes_per_second * 8);
}

std::vector<std::vector<std::uint8_t>> Vp9HostLink::take_before_frame() {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::uint8_t>> out(std::make_move_iterator(before_frame_.begin()),
                                             std::make_move_iterator(before_frame_.end()));
  before_frame_.clear();
  return out;
}

// What the producer's hooks keep between images; used on the producer's thread only.
struct Vp9Hooks {
  std::shared_ptr<Vp9HostLink> link;
  std::unique_ptr<media::Vp9Encoder> encoder;
  media::TileRefiner refiner;
  std::uint32_t max_width = 0;
  media::RecordRoom room;
  std::optional<media::BoxScaler> scaler;
  std::uint32_t source_width = 0, source_height = 0;
  capture::RawFrame scaled;  // the shrunk image, when the screen is shrunk
  capture::RawFrame last;    // the last image encoded, for a keyframe of a still screen
  std::uint64_t rate_set = 0;

  // The image as the encoder and the refiner see it.
  const capture::RawFrame& fitted(const capture::RawFrame& frame) {
    const media::ScaledSize size = media::scaled_size(frame.width, frame.height, max_width);
    if (!size.scaled) return frame;
    const auto width = static_cast<std::uint32_t>(size.width);
    const auto height = static_cast<std::uint32_t>(size.height);
    if (!scaler || source_width != frame.width || source_height != frame.height) {
      scaler.emplace(frame.width, frame.height, width, height);
      source_width = frame.width;
      source_height = frame.height;
    }
    scaled.width = width;
    scaled.height = height;
    scaled.stride = std::size_t{width} * 4;
    scaled.pixels.resize(scaled.stride * height);
    scaler->scale(frame.pixels.data(), frame.stride, scaled.pixels.data());
    return scaled;
  }

  Result<std::vector<std::uint8_t>> encode(const capture::RawFrame& image, bool keyframe) {
    if (const std::uint64_t rate = link->bits_per_second_; rate != 0 && rate != rate_set) {
      encoder->set_target_rate(rate);
      rate_set = rate;
    }
    return encoder->encode(image, keyframe, room);
  }

  Result<std::vector<std::uint8_t>> frame(const capture::RawFrame& source) {
    if (auto checked = media::check_frame(source); !checked)
      return std::unexpected(std::move(checked.error()));
    const capture::RawFrame& image = fitted(source);
    auto record = encode(image, link->keyframe_.exchange(false));
    if (!record) return record;
    if (auto changed = refiner.note_frame(image)) {
      std::lock_guard lock(link->mutex_);
      link->before_frame_.push_back(std::move(*changed));
    }
    last.width = image.width;
    last.height = image.height;
    last.stride = std::size_t{image.width} * 4;
    last.pixels.resize(last.stride * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(last.pixels.data() + y * last.stride, image.pixels.data() + y * image.stride,
                  last.stride);
    }
    return record;
  }

  std::optional<std::vector<std::uint8_t>> still() {
    if (link->keyframe_.exchange(false) && !last.pixels.empty()) {
      // The viewer lost the stream: the same picture again, as a keyframe. Its exact tiles stay.
      if (auto record = encode(last, true)) return std::move(*record);
    }
    const double bytes_per_second = static_cast<double>(link->bits_per_second_) / 8;
    const auto budget = std::clamp(static_cast<std::size_t>(bytes_per_second * kRefinementSeconds),
                                   kMinRefinementBytes, kMaxRefinementBytes);
    auto tiles = refiner.next_refinement(budget);
    if (!tiles) return std::nullopt;
    return with_room(*tiles, room);
  }
};

Result<std::shared_ptr<Vp9HostLink>> use_vp9_stream(media::ProducerConfig& config) {
  media::Vp9Settings settings;
  settings.quality = config.quality;
  settings.max_width = 0;  // shrunk here already, so that the refiner sees the same pixels
  auto encoder = media::Vp9Encoder::create(settings);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto link = std::make_shared<Vp9HostLink>();
  link->wake_producer_ = config.queue.waker();
  auto hooks = std::make_shared<Vp9Hooks>();
  hooks->link = link;
  hooks->encoder = std::move(*encoder);
  hooks->max_width = config.max_width;
  hooks->room = config.room;
  config.encode = [hooks](const capture::RawFrame& frame) { return hooks->frame(frame); };
  config.on_still = [hooks] { return hooks->still(); };
  return link;
}

}  // namespace kalondra::session
