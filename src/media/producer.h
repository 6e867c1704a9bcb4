#pragma once
// The frame producer: a plain thread that pulls images from a screen source at most at the frame
// rate, encodes them and hands the records to the host session through a record queue. A cycle
// starts only once the queue wants a record (see record_queue.h), so a slow network holds the
// capture back instead of piling up older screens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/frame_source.h"
#include "media/encoder.h"
#include "media/record_queue.h"

namespace kalondra::media {

struct ProducerConfig {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};  // between the starts of cycles
  std::unique_ptr<capture::FrameSource> source;
  RecordSender queue;
  std::uint32_t max_width = 1920;  // 0: never scale
  std::uint8_t quality = 75;       // 1-100
  // Kept around every record in the buffers sent (see encode_frame): the receiver's room to
  // seal the record where it stands.
  RecordRoom room;
};

// 1 s below 2 fps; otherwise 1,000,000 / fps microseconds, truncated.
std::chrono::nanoseconds interval_from_fps(std::uint32_t fps);

// What the producer needs from the outside world; tests put a virtual clock here.
struct ProducerHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Empty: sleep on the queue, so that a leaving receiver cuts the sleep short.
  std::function<void(std::chrono::nanoseconds)> sleep_for;
  std::function<void(const std::string&)> report;  // one line, without its line feed
};

// The real clock, sleeps on the queue, lines to the standard error stream.
ProducerHooks system_producer_hooks();

// Runs cycles until the source fails or the receiving side of the queue is gone, then
// releases the config (stopping the source and closing the queue for the receiver). A gone
// receiver is noticed at the next send, at the start of a cycle and during the sleep, so an
// unchanging screen does not keep the producer and its capture alive after the session.
void run_producer(ProducerConfig config, ProducerHooks hooks = system_producer_hooks());

// run_producer on a new thread. The owner drops the queue's receiving side before joining it.
std::thread start_producer(ProducerConfig config);

}  // namespace kalondra::media
