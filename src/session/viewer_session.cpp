#include "session/viewer_session.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "access/access.h"
#include "access/control.h"
#include "base/fill.h"
#include "base/task_group.h"
#include "base/unbounded_channel.h"
#include "features/features.h"
#include "media/decoder.h"
#include "media/image_control.h"
#include "media/tiles.h"
#include "media/vp9.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/clipboard.h"
#include "session/frame_decoder.h"
#include "session/input_tasks.h"
#include "session/known_peers.h"
#include "session/link_stats.h"

namespace kalondra::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// snprintf cuts the text to the buffer instead of writing past it; 12.34 gives "12.3".
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::unexpected<Error> undecodable(Error error) {
  return std::unexpected(std::move(error).context("descomprimiendo el fotograma"));
}

// The caller's width and height come from the record, while the decoded image has its own; a
// picture is made only when the two agree. A null `pool` means the decoder starts from an empty
// vector.
Result<Picture> decode_image(std::uint16_t width, std::uint16_t height,
                             std::span<const std::uint8_t> jpeg,
                             std::shared_ptr<media::PixelPool> pool) {
  auto image = media::decode_jpeg(jpeg, pool ? pool->take() : std::vector<std::uint8_t>{});
  if (!image) return undecodable(std::move(image.error()).context("descomprimiendo el JPEG"));
  if (image->width == 0 || image->height == 0)
    return undecodable(Error("el JPEG no trae dimensiones", ErrorKind::InvalidData));
  // A record that says 1280x720 around a 1280x718 JPEG is refused here, so a picture's size
  // matches its record.
  if (image->width != width || image->height != height) {
    return undecodable(Error(fill("el JPEG mide {}x{} pero la cabecera dice {}x{}", image->width,
                                  image->height, width, height),
                             ErrorKind::InvalidData));
  }
  // With one component, the pixels would fill only a third of the bytes that RGB of this size
  // takes.
  if (image->components != 3)
    return undecodable(Error("se esperaba RGB del descompresor", ErrorKind::InvalidData));
  return Picture(image->width, image->height, std::move(image->pixels), std::move(pool));
}

}  // namespace

Result<Picture> decode_frame(const media::FrameRecord& frame) {
  return decode_image(frame.width, frame.height, frame.image, nullptr);
}

Result<Picture> decode_frame(const media::ReceivedFrame& frame,
                             std::shared_ptr<media::PixelPool> pool) {
  return decode_image(frame.width, frame.height, frame.image(), std::move(pool));
}

std::string frame_file_name(std::uint64_t number) { return fill("fotograma-{:04}.jpg", number); }

std::string statistics_line(std::uint64_t frames, double seconds) {
  // The floor of one millisecond avoids a division by zero: 5 frames in 0 s count as 5000.0 per
  // second. 90 frames in 3 s give 30.0.
  const double rate = static_cast<double>(frames) / std::max(seconds, 0.001);
  return fill("{} fotogramas en {} s ({} por segundo)\n", frames, one_decimal(seconds),
              one_decimal(rate));
}

namespace {

// The outcome of the frames handed to the decoder once it has delivered them all: an error of
// one of them, a window that is gone (the session ends as it does at the frame limit), or
// nothing (the session goes on).
Task<std::optional<Result<ViewerEnd>>> settle(FrameDecoder& decoder) {
  co_await decoder.drain();
  // The order sets the precedence: cancellation, then a frame's failure, then a gone window, which
  // is a success with an empty reason.
  if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
  if (auto failure = decoder.failure()) co_return std::unexpected(std::move(*failure));
  if (decoder.window_gone()) co_return ViewerEnd{};
  co_return std::nullopt;
}

// How long the tasks that send to the host may take to finish what they were given (the window's
// last input and its releases) once the session ends; then they are cancelled.
constexpr auto kSendingGrace = std::chrono::seconds(2);

// Waits until the tasks of `outgoing`, told to end, have ended; cancels them when they take
// longer than kSendingGrace (a stream that no longer takes anything).
Task<void> finish_sending(TaskGroup& outgoing) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kSendingGrace);
  limit.async_wait([group = outgoing.shared_from_this()](boost::system::error_code ec) {
    if (!ec) group->cancel_all();
  });
  co_await outgoing.wait_all();
  limit.cancel();
}

bool is_vp9_record(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return false;
  return plain[0] == media::kVp9FrameKind || plain[0] == media::kExactTilesKind ||
         plain[0] == media::kTilesChangedKind;
}

// The frame loop, one record per turn, until the session ends; the decoder delivers the frames.
// With `vp9` the records of that stream go to the decoder too; otherwise they are as unknown as
// any other kind.
// How long the frame loop has waited for the decoder to take the next frame, in nanoseconds;
// read by the link's report from another thread.
using DecoderWait = std::atomic<std::int64_t>;

// A shared clipboard's records go to `clipboard`; with `image_state` the host's image-control
// state records go there.
Task<Result<ViewerEnd>> receive_frames(
    secure::SecureReader& reader, FrameDecoder& decoder, std::uint64_t frame_limit, bool vp9,
    const Console& console, DecoderWait& decoder_wait, ClipboardShare* clipboard,
    const std::function<void(std::span<const std::uint8_t>)>& image_state) {
  std::uint64_t handed_over = 0;
  for (;;) {
    // A cancellation that came while the last wait was completing anyway is seen here, before
    // a wait that nothing else might end.
    if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
    // A frame that fails or a window that goes ends the session at once, even when no further
    // record comes (an unchanging screen sends nothing); the record being read is then dropped.
    auto next = co_await (secure::receive_record(reader) || decoder.ended());
    if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
    if (next.index() == 1) {
      if (auto over = co_await settle(decoder)) co_return std::move(*over);
      continue;  // not reached: the decoder only ends with a failure or a gone window
    }
    auto& plain = std::get<0>(next);
    // Whatever this record brings, the frames before it come first.
    if (!plain) {
      if (auto over = co_await settle(decoder)) co_return std::move(*over);
      if (decoder.shown() == 0) {
        co_return std::unexpected(
            std::move(plain.error()).context("recibiendo el primer fotograma"));
      }
      ViewerEnd end{plain.error().one_line(), plain.error()};
      console.out(fill("la sesión terminó: {}\n", end.reason));
      co_return end;
    }
    if (clipboard && !plain->empty() && (*plain)[0] == kClipboardKind) {
      clipboard->received(*plain);
      continue;
    }
    if (image_state && !plain->empty() && (*plain)[0] == media::kImageStateKind) {
      image_state(*plain);
      continue;
    }
    // Named, not a temporary: GCC 12 mis-copies a temporary argument inside co_await.
    media::ReceivedFrame frame;
    bool counted = true;  // a frame the limit counts, once decoded
    if (vp9 && is_vp9_record(*plain)) {
      counted = (*plain)[0] == media::kVp9FrameKind;
      frame.record = std::move(*plain);
    } else {
      auto record = media::take_record(std::move(*plain));
      if (!record) {
        if (auto over = co_await settle(decoder)) co_return std::move(*over);
        co_return std::unexpected(std::move(record.error()).context("leyendo el fotograma"));
      }
      if (auto* control_record = std::get_if<media::ControlRecord>(&*record)) {
        if (auto over = co_await settle(decoder)) co_return std::move(*over);
        auto control = access::decode_control(control_record->payload);
        if (!control) continue;  // unreadable: skipped, as are late access messages
        if (const auto* refusal = std::get_if<access::SessionError>(&*control)) {
          console.out("el otro equipo no puede compartir su pantalla:\n");
          console.out(fill("  {}\n", refusal->reason));
          co_return ViewerEnd{
              fill("el otro equipo no puede compartir su pantalla: {}", refusal->reason)};
        }
        continue;
      }
      frame = std::get<media::ReceivedFrame>(std::move(*record));
    }

    const auto handing = std::chrono::steady_clock::now();
    const bool taken = co_await decoder.hand_over(std::move(frame));
    decoder_wait += std::chrono::nanoseconds(std::chrono::steady_clock::now() - handing).count();
    if (!taken) {
      if (auto over = co_await settle(decoder)) co_return std::move(*over);
    }
    if (!counted || frame_limit == 0 || ++handed_over < frame_limit) continue;
    if (auto over = co_await settle(decoder)) co_return std::move(*over);
    // The limit counts decoded frames: an undecodable VP9 frame is not shown, nor counted.
    if (decoder.shown() >= frame_limit) co_return ViewerEnd{};
    handed_over = decoder.shown();
  }
}

// Once a second until cancelled: what the link did in that second, to the viewer's bar.
Task<void> report_link(const FrameDecoder& decoder, const DecoderWait& decoder_wait,
                       const ViewerWindow& window) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last = std::chrono::steady_clock::now();
  std::uint64_t last_shown = decoder.shown();
  std::int64_t last_wait = decoder_wait.load();
  for (;;) {
    timer.expires_at(last + std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (co_await stop_requested()) co_return;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t shown = decoder.shown();
    const std::int64_t wait = decoder_wait.load();
    LinkStats stats;
    stats.period = now - last;
    stats.frames = static_cast<double>(shown - last_shown);
    stats.decoder_wait = std::chrono::nanoseconds(wait - last_wait);
    if (window.round_trip) stats.round_trip = window.round_trip();
    window.show_link(link_line(stats), link_is_behind(stats));
    last = now;
    last_shown = shown;
    last_wait = wait;
  }
}

}  // namespace

Task<Result<ViewerEnd>> run_viewer_session(protocol::MsgStream stream, ViewerSettings settings,
                                           std::optional<ViewerWindow> window, Console console) {
  const auto& frames_folder = settings.frames_folder;
  const bool password_bound = settings.features.has(features::kCpace);
  // A host that is not the one met before hears nothing from this end.
  if (settings.known_hosts) {
    if (auto known = check_known_host(*settings.known_hosts, settings.peer_id, settings.peer_key,
                                      password_bound);
        !known) {
      co_return std::unexpected(std::move(known.error()));
    }
  }
  const std::string host_key = settings.peer_key;
  auto channel = co_await secure::establish_secure_channel(
      std::move(stream), std::move(settings.identity), std::move(settings.peer_key),
      std::move(settings.ticket), secure::Role::Caller, {}, settings.features.binding);
  if (!channel) {
    co_return std::unexpected(
        std::move(channel.error()).context("acordando el cifrado de la sesión"));
  }
  // Each co_await a statement of its own: g++ 12 mishandles them inside a conditional.
  Result<> granted;
  if (password_bound) {
    granted = co_await access::request_access_bound(*channel, std::move(settings.password));
  } else {
    granted = co_await access::request_access(*channel, std::move(settings.password));
  }
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
  if (settings.known_hosts) {
    if (auto kept =
            remember_host(*settings.known_hosts, settings.peer_id, host_key, password_bound);
        !kept) {
      console.err(fill("no se pudo recordar el equipo {}: {}\n", settings.peer_id,
                       kept.error().one_line()));
    }
  }
  // Let in: a device to offer on the home screen next time (an ID the form could not take is
  // not kept).
  if (settings.recent_devices && identity::is_device_id(settings.peer_id)) {
    if (auto kept = settings.recent_devices->remember(settings.peer_id); !kept) {
      console.err(fill("no se pudo recordar el equipo {} entre los recientes: {}\n",
                       settings.peer_id, kept.error().one_line()));
    }
  }
  const std::string code = secure::verification_code(channel->digest());
  console.out("sesión cifrada establecida — esperando pantalla\n");
  console.out(code_line(code));
  if (window && window->show_code) window->show_code(code);
  const bool vp9 = settings.features.has(features::kVp9);
  if (vp9) console.out("imagen: VP9\n");
  const bool image_control = settings.features.has(features::kImageControl);

  if (frames_folder) {
    if (auto made = platform::create_folders(*frames_folder); !made) {
      co_return std::unexpected(
          std::move(made.error()).context(fill("creando {}", platform::path_text(*frames_folder))));
    }
  }

  auto [reader, writer] = secure::split(std::move(*channel));
  std::optional<secure::SecureWriter> idle_writer;  // without input it only closes at the end
  const auto executor = co_await asio::this_coro::executor;
  FrameDelivery delivery;
  delivery.frames_folder = frames_folder;
  delivery.console = console;
  if (window) {
    delivery.put_frame = std::move(window->put_frame);
    delivery.wake_new_frame = std::move(window->wake_new_frame);
  }
  std::shared_ptr<ClipboardShare> clipboard;
  if (settings.features.has(features::kClipboard)) {
    std::function<void(std::string)> apply;
    if (window) apply = std::move(window->set_clipboard);
    clipboard = std::make_shared<ClipboardShare>(std::move(apply), console.err);
  }
  // What this end sends runs on tasks of the session's own, which it ends on its way out.
  auto outgoing = TaskGroup::create(executor, executor);
  ChannelCloser<input::InputEvent> input_end;    // the window's input ends with the session
  ChannelCloser<std::string> clipboard_end;      // and so do its clipboard's texts
  ChannelCloser<media::ImageRequest> image_end;  // and the user's image choices
  std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> to_host;
  if (vp9 || clipboard || image_control) {
    // Input, the decoder's keyframe requests, the clipboard's texts and the user's image
    // choices share the one writer, through one channel that ends once all are done.
    auto records = make_unbounded_channel<std::vector<std::uint8_t>>(executor);
    to_host = std::make_shared<ChannelSender<std::vector<std::uint8_t>>>(std::move(records.sender));
    outgoing->start(record_sender(std::move(writer), std::move(records.receiver)));
    if (window && window->input) {
      input_end = window->input->closer();
      outgoing->start(input_forwarder(std::move(*window->input), to_host));
    }
    if (clipboard) {
      clipboard->on_accept(
          [share = std::weak_ptr(clipboard), weak = std::weak_ptr(to_host)](std::string text) {
            auto held = share.lock();
            auto sender = weak.lock();
            if (!held || !sender) return;
            if (auto record = held->changed_here(text)) sender->send(std::move(*record));
          });
      if (clipboard->accepts()) to_host->send(encode_clipboard_accept());
    }
    if (clipboard && window && window->clipboard) {
      clipboard_end = window->clipboard->closer();
      outgoing->start(clipboard_forwarder(std::move(*window->clipboard), clipboard, to_host));
    }
    if (vp9) {
      delivery.vp9 = true;
      delivery.ask_keyframe = [weak = std::weak_ptr(to_host)] {
        if (auto sender = weak.lock()) sender->send(media::make_keyframe_request());
      };
    }
    if (image_control && window && window->image_requests) {
      image_end = window->image_requests->closer();
      outgoing->start(image_request_forwarder(std::move(*window->image_requests), to_host));
    }
  } else if (window && window->input) {
    input_end = window->input->closer();
    outgoing->start(input_sender(std::move(writer), std::move(*window->input)));
  } else {
    idle_writer.emplace(std::move(writer));
  }

  std::function<void(std::span<const std::uint8_t>)> image_state;
  if (image_control) {
    auto show = window ? std::move(window->show_image_state) : nullptr;
    image_state = [show = std::move(show), console,
                   reported = false](std::span<const std::uint8_t> record) mutable {
      auto state = media::read_image_state(record);
      if (!state) {
        // Once per session: the bar keeps what it showed.
        if (!std::exchange(reported, true)) {
          console.err(fill("estado de imagen ilegible: {}\n", state.error().one_line()));
        }
        return;
      }
      if (show) show(std::move(*state));
    };
  }

  const auto start = std::chrono::steady_clock::now();
  FrameDecoder decoder(executor, std::move(delivery));
  DecoderWait decoder_wait{0};
  Result<ViewerEnd> end;
  if (window && window->show_link) {
    // The report never ends by itself: it stops once the frames end.
    auto first = co_await (receive_frames(reader, decoder, settings.frame_limit, vp9, console,
                                          decoder_wait, clipboard.get(), image_state) ||
                           report_link(decoder, decoder_wait, *window));
    if (first.index() == 0) {
      end = std::move(std::get<0>(first));
    } else {
      end = std::unexpected(cancelled_error());
    }
  } else {
    end = co_await receive_frames(reader, decoder, settings.frame_limit, vp9, console, decoder_wait,
                                  clipboard.get(), image_state);
  }
  // On every way out: nothing of the decoder runs once the session has returned, nothing more
  // reaches the window's clipboard, and what the window held down on the host is released
  // before the stream can close.
  co_await decoder.stop();
  if (clipboard) clipboard->detach();
  input_end.close();
  clipboard_end.close();
  image_end.close();
  to_host.reset();
  co_await finish_sending(*outgoing);
  if (!end) co_return end;

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  console.out(statistics_line(decoder.shown(), elapsed.count()));
  if (frames_folder) console.out(fill("guardados en {}\n", platform::path_text(*frames_folder)));
  co_return end;
}

}  // namespace kalondra::session
