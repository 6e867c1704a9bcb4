#include "media/producer.h"

#include <cstdio>

#include "base/fill.h"
#include "media/encoder.h"

namespace kalondra::media {

std::chrono::nanoseconds interval_from_fps(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::microseconds(1'000'000 / fps);
}

ProducerHooks system_producer_hooks() {
  return {
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },  // clock_nanosleep
      [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
      },
  };
}

void run_producer(ProducerConfig config, ProducerHooks hooks) {
  for (;;) {
    const auto start = hooks.now();
    auto next = config.source->next_frame();
    if (!next) {
      hooks.report(fill("capturando pantalla: {}", next.error().one_line()));
      return;
    }
    if (*next) {
      auto record = encode_frame(**next, config.quality, config.max_width);
      next->reset();  // the raw image is not needed while the send waits
      if (!record) {
        hooks.report(fill("comprimiendo fotograma: {}", record.error().one_line()));
      } else if (!config.queue.send(std::move(*record))) {
        return;
      }
    }
    // A late cycle is followed at once; lost time is not made up.
    const auto elapsed = hooks.now() - start;
    if (elapsed < config.interval) hooks.sleep_for(config.interval - elapsed);
  }
}

std::thread start_producer(ProducerConfig config) {
  return std::thread([config = std::move(config)]() mutable { run_producer(std::move(config)); });
}

}  // namespace kalondra::media
