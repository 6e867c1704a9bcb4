#include "media/producer.h"

#include <cstdio>

#include "base/fill.h"
#include "media/encoder.h"

namespace kalondra::media {

namespace {

using Clock = std::chrono::steady_clock;

// The cycles of run_producer, until the source fails or the receiving side is gone.
void produce(ProducerConfig& config, const ProducerHooks& hooks, bool signals) {
  // Each wait is false when the receiving side went meanwhile (the hooks' never say so: the
  // next wait_wanted does).
  auto sleep_until = [&](Clock::time_point until) {
    const auto now = hooks.now();
    if (now >= until) return true;
    if (hooks.sleep_for) {
      hooks.sleep_for(until - now);
      return true;
    }
    return !config.queue.wait_receiver_gone(until - now);
  };
  auto wait_frame = [&](Clock::time_point deadline) {
    if (hooks.wait_frame) {
      hooks.wait_frame(deadline);
      return true;
    }
    return !config.queue.wait_woken(deadline);
  };

  // No image is taken before `earliest`: the frame rate's cap. A late cycle is followed at once;
  // lost time is not made up.
  Clock::time_point earliest = Clock::time_point::min();
  // When the last image was taken, for on_still.
  std::optional<Clock::time_point> still_since;
  // on_still had nothing more: only a wake-up (a new image, or its owner's) asks it again.
  bool still_spent = false;
  for (;;) {
    // Nothing is captured before a record is wanted, so that what is sent is the newest screen.
    if (!config.queue.wait_wanted()) return;
    if (!sleep_until(earliest)) return;
    const auto start = hooks.now();
    auto next = config.source->next_frame();
    if (!next) {
      hooks.report(fill("capturando pantalla: {}", next.error().one_line()));
      return;
    }
    if (*next) {
      earliest = start + config.interval;
      still_since = start;
      still_spent = false;
      auto record = config.encode
                        ? config.encode(**next)
                        : encode_frame(**next, config.quality, config.max_width, config.room);
      // The raw image is not needed while the send waits; its buffer takes a later image.
      config.source->give_back(std::move((*next)->pixels));
      next->reset();
      if (!record) {
        hooks.report(fill("comprimiendo fotograma: {}", record.error().one_line()));
      } else if (!config.queue.send(std::move(*record))) {
        return;
      }
      continue;
    }

    const auto now = hooks.now();
    if (config.on_still && still_since && !still_spent &&
        now - *still_since >= config.still_after) {
      // The link paces these records as it does frames; the next image is not held back.
      if (auto record = config.on_still()) {
        if (!config.queue.send(std::move(*record))) return;
      } else {
        still_spent = true;
      }
      continue;
    }
    if (!signals) {
      earliest = start + config.interval;  // asked again one interval later
      still_spent = false;
      continue;
    }
    const auto deadline = config.on_still && still_since && !still_spent
                              ? *still_since + config.still_after
                              : Clock::time_point::max();
    if (!wait_frame(deadline)) return;
    still_spent = false;
  }
}

}  // namespace

std::chrono::nanoseconds interval_from_fps(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::microseconds(1'000'000 / fps);
}

ProducerHooks system_producer_hooks() {
  return {
      [] { return Clock::now(); },
      {},
      [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
      },
      {},
  };
}

void run_producer(ProducerConfig config, ProducerHooks hooks) {
  const bool signals = config.source->set_frame_listener(config.queue.waker());
  produce(config, hooks, signals);
  // Nothing wakes a producer that is done.
  if (signals) config.source->set_frame_listener({});
}

std::thread start_producer(ProducerConfig config) {
  return std::thread([config = std::move(config)]() mutable { run_producer(std::move(config)); });
}

}  // namespace kalondra::media
