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
      {},
      [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
      },
  };
}

void run_producer(ProducerConfig config, ProducerHooks hooks) {
  for (;;) {
    // Nothing is captured before a record is wanted, so that what is sent is the newest screen.
    if (!config.queue.wait_wanted()) return;
    const auto start = hooks.now();
    auto next = config.source->next_frame();
    if (!next) {
      hooks.report(fill("capturando pantalla: {}", next.error().one_line()));
      return;
    }
    if (*next) {
      auto record = encode_frame(**next, config.quality, config.max_width, config.room);
      next->reset();  // the raw image is not needed while the send waits
      if (!record) {
        hooks.report(fill("comprimiendo fotograma: {}", record.error().one_line()));
      } else if (!config.queue.send(std::move(*record))) {
        return;
      }
    }
    // A late cycle is followed at once; lost time is not made up.
    const auto elapsed = hooks.now() - start;
    if (elapsed < config.interval) {
      const auto rest = config.interval - elapsed;
      if (hooks.sleep_for)
        hooks.sleep_for(rest);
      else if (config.queue.wait_receiver_gone(rest))
        return;
    }
  }
}

std::thread start_producer(ProducerConfig config) {
  return std::thread([config = std::move(config)]() mutable { run_producer(std::move(config)); });
}

}  // namespace kalondra::media
