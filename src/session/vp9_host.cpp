#include "session/vp9_host.h"

#include <algorithm>
#include <cstring>

#include "media/box_filter.h"
#include "media/encoder.h"
#include "media/image_control.h"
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
  Vp9Hooks(std::shared_ptr<Vp9HostLink> to_session, std::unique_ptr<media::Vp9Encoder> vp9,
           std::uint32_t max_width, media::RecordRoom record_room,
           std::shared_ptr<const media::SharedEncoderChoice> chosen)
      : link(std::move(to_session)),
        encoder(std::move(vp9)),
        fitter(max_width),
        room(record_room),
        choice(std::move(chosen)) {}

  std::shared_ptr<Vp9HostLink> link;
  std::unique_ptr<media::Vp9Encoder> encoder;  // takes images fitted here already
  media::BoxFitter fitter;  // shrinks once, for the encoder and the refiner alike
  media::TileRefiner refiner;
  media::RecordRoom room;
  std::uint64_t rate_set = 0;
  // The viewer's image control, when agreed: a new choice makes a new encoder (its first frame
  // a keyframe) and a new fitter.
  std::shared_ptr<const media::SharedEncoderChoice> choice;
  std::uint64_t generation = 0;
  std::uint64_t max_rate = 0;  // bits per second; 0: the measured rate alone

  Result<std::vector<std::uint8_t>> encode(const capture::RawFrame& image, bool keyframe) {
    std::uint64_t rate = link->bits_per_second_;
    if (max_rate != 0) rate = rate == 0 ? max_rate : std::min(rate, max_rate);
    if (rate != 0 && rate != rate_set) {
      encoder->set_target_rate(rate);
      rate_set = rate;
    }
    return encoder->encode(image, keyframe, room);
  }

  // Follows a new choice; the old encoder stays when a new one cannot be made.
  Result<void> follow_choice() {
    if (!choice) return {};
    const auto [now, chosen] = choice->get();
    if (now == generation) return {};
    generation = now;
    media::Vp9Settings settings;
    settings.quality = chosen.quality;
    settings.max_width = 0;
    if (chosen.vp9_max_bits_per_second != 0) {
      settings.start_bits_per_second =
          std::min(settings.start_bits_per_second, chosen.vp9_max_bits_per_second);
    }
    media::detail::Vp9Tuning tuning;
    tuning.speed = chosen.vp9_speed;
    auto made = media::Vp9Encoder::create(settings, tuning);
    if (!made) return std::unexpected(std::move(made.error()));
    encoder = std::move(*made);
    fitter = media::BoxFitter(chosen.max_width);
    rate_set = 0;
    max_rate = chosen.vp9_max_bits_per_second;
    return {};
  }

  Result<std::vector<std::uint8_t>> frame(const capture::RawFrame& source) {
    if (auto checked = media::check_frame(source); !checked)
      return std::unexpected(std::move(checked.error()));
    if (auto followed = follow_choice(); !followed) {
      return std::unexpected(std::move(followed.error()).context("cambiando el ajuste de imagen"));
    }
    const capture::RawFrame& image = fitter.fit(source);
    auto record = encode(image, link->keyframe_.exchange(false));
    if (!record) return record;
    if (auto changed = refiner.note_frame(image)) {
      std::lock_guard lock(link->mutex_);
      link->before_frame_.push_back(std::move(*changed));
    }
    return record;
  }

  std::optional<std::vector<std::uint8_t>> still() {
    if (link->keyframe_.exchange(false)) {
      // The viewer lost the stream: the same picture again, as a keyframe. Its exact tiles stay.
      if (auto last = refiner.last_frame()) {
        if (auto record = encode(*last, true)) return std::move(*record);
      }
    }
    const double bytes_per_second = static_cast<double>(link->bits_per_second_) / 8;
    const auto budget = std::clamp(static_cast<std::size_t>(bytes_per_second * kRefinementSeconds),
                                   kMinRefinementBytes, kMaxRefinementBytes);
    auto tiles = refiner.next_refinement(budget);
    if (!tiles) return std::nullopt;
    return with_room(*tiles, room);
  }
};

Result<std::shared_ptr<Vp9HostLink>> use_vp9_stream(
    media::ProducerConfig& config, std::shared_ptr<const media::SharedEncoderChoice> choice) {
  media::Vp9Settings settings;
  settings.quality = config.quality;
  settings.max_width = 0;  // fitted by the hooks, so that the refiner sees the same pixels
  auto encoder = media::Vp9Encoder::create(settings);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto link = std::make_shared<Vp9HostLink>(config.queue.waker());
  auto hooks = std::make_shared<Vp9Hooks>(link, std::move(*encoder), config.max_width, config.room,
                                          std::move(choice));
  config.encode = [hooks](const capture::RawFrame& frame) { return hooks->frame(frame); };
  config.on_still = [hooks] { return hooks->still(); };
  return link;
}

}  // namespace kalondra::session
