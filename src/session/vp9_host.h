#pragma once
// The host's half of the VP9 screen stream that two of our own ends agree on. The producer's
// thread encodes each screen image into one VP9 frame and, once the screen is still, sends exact
// tiles until the viewer holds the host's own pixels (media/vp9.h, media/tiles.h). The session
// and the producer meet in a Vp9HostLink: the viewer's keyframe requests and the measured
// delivery rate go in, the records that must precede a frame's record come out.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "media/image_control.h"
#include "media/producer.h"

namespace kalondra::session {

// Shared by the host session and its producer; thread-safe.
class Vp9HostLink {
 public:
  // `wake_producer` wakes a producer waiting on a still screen (RecordSender::waker).
  explicit Vp9HostLink(std::function<void()> wake_producer)
      : wake_producer_(std::move(wake_producer)) {}

  // The viewer asked for a keyframe: the next frame is one, also when the screen is still.
  void request_keyframe();
  // Bytes per second that the link delivered lately (0: not known yet).
  void set_delivery_rate(double bytes_per_second);
  // What must go out before the frame record just taken from the producer, in order.
  std::vector<std::vector<std::uint8_t>> take_before_frame();

 private:
  friend struct Vp9Hooks;

  std::atomic<bool> keyframe_{false};
  std::atomic<std::uint64_t> bits_per_second_{0};
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> before_frame_;
  const std::function<void()> wake_producer_;
};

// Makes `config` produce the VP9 stream: its encode and on_still hooks, with the producer's
// quality, max_width and room, or those of `choice` once it changes (the viewer's image control).
// Fails when the encoder cannot be made.
Result<std::shared_ptr<Vp9HostLink>> use_vp9_stream(
    media::ProducerConfig& config,
    std::shared_ptr<const media::SharedEncoderChoice> choice = nullptr);

}  // namespace kalondra::session
