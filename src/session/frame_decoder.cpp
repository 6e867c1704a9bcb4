#include "session/frame_decoder.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/bell.h"
#include "base/fill.h"
#include "media/encoder.h"
#include "media/tile_overlay.h"
#include "media/tiles.h"
#include "media/vp9.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "session/threads.h"
#include "session/viewer_session.h"

namespace kalondra::session {

namespace asio = boost::asio;

namespace detail {

struct FrameDecoderState {
  FrameDecoderState(const asio::any_io_executor& executor, FrameDelivery what)
      : delivery(std::move(what)), bell(executor) {}

  // A ring tells the session "look again"; rings that find nothing new are harmless. None once
  // the owner is stopping: the bell may then belong to a runtime that is being torn down.
  void ring() {
    std::lock_guard lock(mutex);
    if (!stopping) bell.ring();
  }
  // The thread's last word, for good: it has ended. Safe while the runtime shuts down.
  void close_bell() {
    std::lock_guard lock(mutex);
    bell.close();
  }

  bool idle() const { return !job && !busy; }  // under the mutex

  // Waits, on the session's side, until `ready` holds under the mutex; false when cancelled.
  template <class Ready>
  Task<bool> wait_until(Ready ready) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ready()) co_return true;
      }
      // A change after the check above has rung already, so this returns at once.
      if (!co_await bell.wait()) co_return false;
    }
  }

  const FrameDelivery delivery;
  // Set once, by stop() or the destructor: the thread ends and a frame in work is not delivered.
  std::atomic<bool> stopping{false};
  const std::shared_ptr<media::PixelPool> pool = std::make_shared<media::PixelPool>();

  mutable std::mutex mutex;
  std::condition_variable wanted;  // the thread waits here for a frame or the stop
  std::optional<media::ReceivedFrame> job;
  bool busy = false;   // the thread has taken `job` and is delivering it
  bool ended = false;  // a frame failed or the window is gone: no further frame is taken
  std::uint64_t shown = 0;
  std::optional<Error> failure;
  bool window_gone = false;
  Bell bell;

  // The VP9 stream's, touched by the decode thread only.
  std::unique_ptr<media::Vp9Decoder> vp9;
  media::TileOverlay overlay;
  bool vp9_reported = false;    // an undecodable record was reported
  bool keyframe_asked = false;  // since the last keyframe that decoded
};

}  // namespace detail

namespace {

using State = detail::FrameDecoderState;

// The JPEG files saved of a stream whose frames are not JPEG.
constexpr std::uint8_t kSavedQuality = 90;

enum class Delivered { Done, Failed, WindowGone, Stopped };

// One frame, start to end. Touches the session's outcome only under the mutex; reports a
// failure through `failure`. A picture that no window took goes back to the pool on the way
// out.
// A decoded picture, counted, shown and saved; `jpeg` is the file to save, or nothing to make one
// from the picture.
Delivered show(State& state, Result<Picture> picture, std::span<const std::uint8_t> jpeg,
               std::optional<Error>& failure);

Delivered deliver_jpeg(State& state, const media::ReceivedFrame& frame,
                       std::optional<Error>& failure) {
  auto picture = decode_frame(frame, state.pool);
  if (state.stopping) return Delivered::Stopped;
  return show(state, std::move(picture), frame.image(), failure);
}

// Once per session, on the error stream; the session goes on.
void report_unreadable(State& state, const Error& error) {
  if (state.vp9_reported) return;
  state.vp9_reported = true;
  state.delivery.console.err(
      fill("imagen ilegible del otro equipo, se pide una completa: {}\n", error.one_line()));
}

Delivered deliver_vp9(State& state, const media::ReceivedFrame& frame,
                      std::optional<Error>& failure) {
  if (!state.vp9) {
    auto made = media::Vp9Decoder::create();
    if (!made) {
      failure = std::move(made.error()).context("preparando el descodificador VP9");
      return Delivered::Failed;
    }
    state.vp9 = std::move(*made);
  }
  auto picture = state.vp9->decode(frame.record, state.pool);
  if (state.stopping) return Delivered::Stopped;
  if (!picture) {
    // Never shown: the decoder waits for a keyframe, which the host sends when asked.
    report_unreadable(state, picture.error());
    if (!state.keyframe_asked && state.delivery.ask_keyframe) state.delivery.ask_keyframe();
    state.keyframe_asked = true;
    return Delivered::Done;
  }
  state.keyframe_asked = false;
  state.overlay.compose(*picture);
  return show(state, std::move(picture), {}, failure);
}

Delivered deliver_tiles(State& state, const media::ReceivedFrame& frame) {
  auto changed = state.overlay.apply(frame.record);
  if (!changed) {
    report_unreadable(state, changed.error());
    return Delivered::Done;
  }
  if (!*changed || frame.record[0] != media::kExactTilesKind || !state.vp9 ||
      !state.delivery.put_frame) {
    return Delivered::Done;
  }
  // A still screen: the last picture again, with the tiles that have just come.
  auto again = state.vp9->again(state.pool);
  if (!again) return Delivered::Done;  // no picture to lay them over yet
  state.overlay.compose(*again);
  if (state.stopping) return Delivered::Stopped;
  state.delivery.put_frame(std::move(*again));
  if (state.delivery.wake_new_frame && !state.delivery.wake_new_frame())
    return Delivered::WindowGone;
  return Delivered::Done;
}

Delivered deliver(State& state, const media::ReceivedFrame& frame, std::optional<Error>& failure) {
  if (state.delivery.vp9 && !frame.record.empty()) {
    switch (frame.record[0]) {
      case media::kVp9FrameKind:
        return deliver_vp9(state, frame, failure);
      case media::kExactTilesKind:
      case media::kTilesChangedKind:
        return deliver_tiles(state, frame);
      default:
        break;
    }
  }
  return deliver_jpeg(state, frame, failure);
}

Delivered show(State& state, Result<Picture> picture, std::span<const std::uint8_t> jpeg,
               std::optional<Error>& failure) {
  const FrameDelivery& to = state.delivery;
  if (!picture) {
    failure = std::move(picture.error());
    return Delivered::Failed;
  }
  std::uint64_t number = 0;
  {
    std::lock_guard lock(state.mutex);
    number = ++state.shown;
  }
  if (number == 1)
    to.console.out(fill("primer fotograma: {}x{}\n", picture->width, picture->height));

  // Made before the picture goes to the window, which may change it.
  std::vector<std::uint8_t> made;
  if (to.frames_folder && jpeg.empty()) {
    auto encoded = media::encode_picture_jpeg(*picture, kSavedQuality);
    if (!encoded) {
      failure = std::move(encoded.error()).context("guardando el fotograma");
      return Delivered::Failed;
    }
    made = std::move(*encoded);
    jpeg = made;
  }
  if (to.put_frame) {
    to.put_frame(std::move(*picture));
    if (to.wake_new_frame && !to.wake_new_frame()) return Delivered::WindowGone;
  }
  if (to.frames_folder) {
    if (state.stopping) return Delivered::Stopped;
    const auto path = *to.frames_folder / frame_file_name(number);
    const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    if (auto saved = platform::write_file(path, bytes); !saved) {
      failure = std::move(saved.error()).context(fill("guardando {}", platform::path_text(path)));
      return Delivered::Failed;
    }
  }
  return Delivered::Done;
}

void run_decoder(State& state) {
  for (;;) {
    media::ReceivedFrame frame;
    {
      std::unique_lock lock(state.mutex);
      state.wanted.wait(lock, [&] { return state.stopping || state.job.has_value(); });
      if (state.stopping) break;
      frame = std::move(*state.job);
      state.job.reset();
      state.busy = true;
    }
    std::optional<Error> failure;
    const Delivered delivered = deliver(state, frame, failure);
    bool ended = false;
    {
      std::lock_guard lock(state.mutex);
      state.busy = false;
      if (delivered == Delivered::Failed) state.failure = std::move(failure);
      if (delivered == Delivered::WindowGone) state.window_gone = true;
      ended = state.ended = delivered != Delivered::Done;
    }
    if (ended) break;
    state.ring();
  }
  state.pool->close();
  state.close_bell();
}

}  // namespace

FrameDecoder::FrameDecoder(const asio::any_io_executor& executor, FrameDelivery delivery)
    : state_(std::make_shared<State>(executor, std::move(delivery))),
      thread_([state = state_] { run_decoder(*state); }) {}

FrameDecoder::~FrameDecoder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wanted.notify_all();
  if (thread_.joinable()) thread_.join();
}

Task<bool> FrameDecoder::hand_over(media::ReceivedFrame frame) {
  State& state = *state_;
  if (!co_await state.wait_until([&] { return state.ended || state.idle(); })) co_return false;
  {
    std::lock_guard lock(state.mutex);
    if (state.ended) co_return false;
    state.job = std::move(frame);
  }
  state.wanted.notify_one();
  co_return true;
}

Task<void> FrameDecoder::drain() {
  State& state = *state_;
  co_await state.wait_until([&] { return state.idle(); });
}

Task<void> FrameDecoder::ended() {
  State& state = *state_;
  co_await state.wait_until([&] { return state.ended; });
}

Task<void> FrameDecoder::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wanted.notify_all();
  std::vector<std::thread> threads;
  threads.push_back(std::move(thread_));
  co_await join_elsewhere(std::move(threads));
}

std::uint64_t FrameDecoder::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

std::optional<Error> FrameDecoder::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

bool FrameDecoder::window_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->window_gone;
}

}  // namespace kalondra::session
