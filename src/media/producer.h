#pragma once
// The frame producer: a plain thread that takes images from a screen source, encodes them and
// hands the records to the host session through a record queue. A cycle starts only once the
// queue wants a record (see record_queue.h), so a slow network holds the capture back instead of
// piling up older screens.
//
// A source that signals its new images (FrameSource::set_frame_listener) wakes the producer: a
// change is taken as soon as it is there, and the frame interval is only the least time between
// the starts of two frames (images coming faster replace each other in the source, so the
// newest one is taken). A source that cannot signal is asked once per interval.
//
// When no new image came for `still_after` while a record is wanted, `on_still` may send records
// of its own (refinements of the still picture), one per record wanted, until it has no more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_source.h"
#include "media/encoder.h"
#include "media/record_queue.h"

namespace kalondra::media {

struct ProducerConfig {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};  // least time between frames
  std::unique_ptr<capture::FrameSource> source;
  RecordSender queue;
  std::uint32_t max_width = 1920;  // 0: never scale
  std::uint8_t quality = 75;       // 1-100
  // Kept around every record in the buffers sent (see encode_frame): the receiver's room to
  // seal the record where it stands.
  RecordRoom room;
  // The encoder. Empty: JPEG, encode_frame(image, quality, max_width, room). When set, it is
  // called instead for every image taken, on the producer's thread, and quality and max_width
  // are left to it; what it returns is sent as the frame's record and must be laid out as
  // encode_frame lays it out (`room` kept around the record). An error is reported as a JPEG
  // encode error is, and the producer goes on with the next image.
  std::function<Result<std::vector<std::uint8_t>>(const capture::RawFrame&)> encode;
  // Called on the producer's thread once `still_after` has passed since the last image was
  // taken, each time a record is wanted and nothing new came, until it returns nothing; then
  // again only after a wake-up: a new image, or the queue's waker() called by its owner (which
  // has a record for a still screen again). A record it returns (laid out as encode_frame lays
  // it out, with `room`) is sent as a frame is; it does not hold the next image back. Empty:
  // nothing happens on a still screen.
  std::function<std::optional<std::vector<std::uint8_t>>()> on_still;
  std::chrono::nanoseconds still_after{std::chrono::milliseconds(300)};
};

// 1 s below 2 fps; otherwise 1,000,000 / fps microseconds, truncated.
std::chrono::nanoseconds interval_from_fps(std::uint32_t fps);

// What the producer needs from the outside world; tests put a virtual clock here.
struct ProducerHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Empty: sleep on the queue, so that a leaving receiver cuts the sleep short.
  std::function<void(std::chrono::nanoseconds)> sleep_for;
  std::function<void(const std::string&)> report;  // one line, without its line feed
  // Waits for a signalling source's next image, at most until `deadline` (time_point::max(): no
  // limit); it may return early, the producer then looks again. Empty: waits on the queue,
  // where the source's listener and a leaving receiver end the wait.
  std::function<void(std::chrono::steady_clock::time_point deadline)> wait_frame;
};

// The real clock, waits on the queue, lines to the standard error stream.
ProducerHooks system_producer_hooks();

// Runs cycles until the source fails or the receiving side of the queue is gone, then
// releases the config (stopping the source and closing the queue for the receiver). A gone
// receiver is noticed at the next send, at the start of a cycle and during every wait, so an
// unchanging screen does not keep the producer and its capture alive after the session. Each
// image's pixel buffer goes back to the source once it is encoded.
void run_producer(ProducerConfig config, ProducerHooks hooks = system_producer_hooks());

// run_producer on a new thread. The owner drops the queue's receiving side before joining it.
std::thread start_producer(ProducerConfig config);

}  // namespace kalondra::media
