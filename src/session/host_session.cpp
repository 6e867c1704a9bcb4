#include "session/host_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "access/control.h"
#include "base/fill.h"
#include "base/task_group.h"
#include "features/features.h"
#include "input/event_queue.h"
#include "media/encoder.h"
#include "media/image_control.h"
#include "media/producer.h"
#include "media/record_queue.h"
#include "media/records.h"
#include "media/tiles.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/clipboard.h"
#include "session/frame_pacing.h"
#include "session/image_control_host.h"
#include "session/input_tasks.h"
#include "session/known_peers.h"
#include "session/threads.h"
#include "session/vp9_host.h"
#include "signaling/signaling_client.h"

namespace kalondra::session {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kReportEvery = 100;
constexpr std::uint64_t kMegabyte = 1'048'576;

// What a streaming session owns besides its locals; released in order once the session ends.
struct Owned {
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Normally the session has joined the threads already. Only when the runtime is torn down
  // with the session still suspended do they get here: stop them and wait, as the queues'
  // owner must.
  ~Owned() {
    end_clipboard();
    frames.close();
    if (events) events->close();
    if (producer.joinable()) producer.join();
    if (injector.joinable()) injector.join();
  }

  std::optional<secure::SecureWriter> writer;
  std::optional<secure::SecureReader> idle_reader;  // control not allowed: held, never read
  media::RecordReceiver frames;
  std::thread producer;
  std::shared_ptr<input::EventQueue> events;
  std::thread injector;
  bool shown = false;  // announced as streaming: its end is announced too
  // A shared clipboard: the texts the system's clipboard took, and what both ends hold.
  std::unique_ptr<clipboard::SystemClipboard> clipboard;
  std::shared_ptr<ClipboardShare> clipboard_share;
  std::optional<ChannelReceiver<std::string>> clipboard_texts;

  // The viewer's texts stop before the clipboard goes (the reader may outlive the session).
  void end_clipboard() {
    if (clipboard_share) clipboard_share->detach();
    clipboard_texts.reset();
    clipboard.reset();
  }
};

// The system's clipboard for a session that shares it; the viewer's texts are taken only with
// control. Nothing when it cannot be opened: the session goes on without it.
void open_clipboard(Owned& owned, const HostSettings& settings, const HostSessionHooks& hooks,
                    const asio::any_io_executor& executor) {
  auto texts = make_unbounded_channel<std::string>(executor);
  auto sender = std::make_shared<ChannelSender<std::string>>(std::move(texts.sender));
  auto opened = hooks.open_clipboard([sender](std::string text) { sender->send(std::move(text)); });
  if (!opened) {
    hooks.console.err(
        fill("no se pudo compartir el portapapeles: {}\n", opened.error().one_line()));
    return;
  }
  owned.clipboard = std::move(*opened);
  std::function<void(std::string)> apply;
  if (settings.control_allowed) {
    apply = [clipboard = owned.clipboard.get()](std::string text) {
      clipboard->set_text(std::move(text));
    };
  }
  owned.clipboard_share = std::make_shared<ClipboardShare>(std::move(apply), hooks.console.err);
  owned.clipboard_share->on_accept([sender](std::string text) { sender->send(std::move(text)); });
  owned.clipboard_texts = std::move(texts.receiver);
  hooks.console.out(fill("portapapeles compartido ({}{})\n", owned.clipboard->watch_mode(),
                         settings.control_allowed ? "" : "; solo hacia el otro equipo"));
}

// The producer's next record; meanwhile each text the host's clipboard takes goes to the viewer.
// Both waits' results are kept: a record taken just as a text came (or the other way round) is
// not lost. A receive that was cancelled gives nothing, as an ended queue does; an end is
// taken only from the wait that finished first, and is seen again on the next turn otherwise.
Task<Result<std::optional<std::vector<std::uint8_t>>>> next_record(Owned& owned) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (!owned.clipboard_texts) co_return co_await owned.frames.receive();
    auto results = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, owned.frames.receive(), asio::deferred),
                       asio::co_spawn(executor, owned.clipboard_texts->receive(), asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = std::get<0>(results)[0];
    auto& record = std::get<2>(results);
    auto& text = std::get<4>(results);
    if (text) {
      if (auto sent_text = owned.clipboard_share->changed_here(*text)) {
        if (auto sent = co_await secure::send_record(*owned.writer, *sent_text); !sent) {
          co_return std::unexpected(std::move(sent.error()).context("enviando el portapapeles"));
        }
      }
    } else if (first == 1) {
      owned.clipboard_texts.reset();  // the clipboard's thread is gone
    }
    if (record || first == 0) co_return std::move(record);
  }
}

// The injector thread with its lines on the session's console.
std::thread start_injector(std::unique_ptr<input::Injector> injector,
                           std::shared_ptr<input::EventQueue> events, Console console) {
  return std::thread(
      [injector = std::move(injector), events = std::move(events), console = std::move(console)] {
        {
          auto out = sink_stream(console.out);
          auto err = sink_stream(console.err);
          input::run_injector(*injector, *events, *out, *err);
        }
        events->close();  // the reader sees the injector gone
      });
}

std::thread start_producer_thread(media::ProducerConfig config, LineSink err) {
  media::ProducerHooks hooks = media::system_producer_hooks();
  hooks.report = [err = std::move(err)](const std::string& line) { err(line + "\n"); };
  return std::thread([config = std::move(config), hooks = std::move(hooks)]() mutable {
    media::run_producer(std::move(config), std::move(hooks));
  });
}

// The image control's view of the session's settings.
ImageControlSetup image_control_setup(const HostSettings& settings, const HostSessionHooks& hooks) {
  ImageControlSetup setup;
  if (settings.open_monitor && settings.monitor < settings.monitors.size()) {
    setup.monitors = settings.monitors;
    setup.monitor = settings.monitor;
    setup.open_monitor = settings.open_monitor;
  }
  setup.quality = settings.quality;
  setup.max_width = settings.max_width;
  setup.out = hooks.console.out;
  setup.err = hooks.console.err;
  setup.min_gap = hooks.image_change_gap;
  return setup;
}

// JPEG frames at the quality and width of the viewer's preset.
void use_chosen_jpeg(media::ProducerConfig& config,
                     std::shared_ptr<const media::SharedEncoderChoice> choice) {
  config.encode = [choice = std::move(choice), room = config.room](const capture::RawFrame& frame) {
    const media::EncoderChoice chosen = choice->get().second;
    return media::encode_frame(frame, chosen.quality, chosen.max_width, room);
  };
}

// The session up to the end of its frame loop. `settings` (its screen), `hooks` and `owned`
// belong to the caller, which releases them after this returns.
Task<Result<>> host_body(protocol::MsgStream stream, HostSettings& settings,
                         HostSessionHooks& hooks, Owned& owned) {
  Screen& screen = settings.screen;
  const std::uint32_t fps = settings.fps;
  const std::uint32_t max_width = settings.max_width;
  auto channel = co_await secure::establish_secure_channel(
      std::move(stream), std::move(settings.identity), settings.peer_key, settings.ticket,
      secure::Role::Callee, {}, settings.features.binding);
  if (!channel) {
    co_return std::unexpected(
        std::move(channel.error()).context("acordando el cifrado de la sesión"));
  }
  // The throttle counts wrong passwords by the viewer's key.
  // Each co_await a statement of its own: g++ 12 mishandles them inside a conditional.
  Result<> granted;
  if (settings.features.has(features::kCpace)) {
    granted = co_await access::grant_access_bound(*channel, std::move(settings.password),
                                                  hooks.access_limit, hooks.throttle.get(),
                                                  settings.peer_key);
  } else {
    granted =
        co_await access::grant_access(*channel, std::move(settings.password), hooks.access_limit,
                                      hooks.throttle.get(), settings.peer_key);
  }
  if (!granted) co_return granted;
  if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
  if (settings.known_viewers) {
    auto noted = note_viewer(*settings.known_viewers, settings.peer_id, settings.peer_key);
    if (!noted) {
      hooks.console.err(fill("no se pudo recordar el equipo {}: {}\n", settings.peer_id,
                             noted.error().one_line()));
    } else if (!noted->empty()) {
      hooks.console.err(*noted);
    }
  }
  const std::string code = secure::verification_code(channel->digest());

  if (const auto* refusal = std::get_if<std::string>(&screen)) {
    const auto record =
        media::make_control_record(access::encode_control(access::SessionError{*refusal}));
    (void)co_await secure::send_record(*channel,
                                       record);  // a courtesy; its failure changes nothing
    hooks.console.out(fill("conexión rechazada: {}\n", *refusal));
    co_return Result<>{};
  }

  auto& source = std::get<std::unique_ptr<capture::FrameSource>>(screen);
  const capture::DisplayInfo display = source->info();
  hooks.console.out(sharing_line(display, fps, max_width));
  hooks.console.out(code_line(code));

  const auto executor = co_await asio::this_coro::executor;
  auto queue = media::make_requested_record_queue(executor);
  owned.frames = std::move(queue.receiver);
  media::ProducerConfig config;
  config.interval = media::interval_from_fps(fps);
  config.source = std::move(source);
  config.queue = std::move(queue.sender);
  config.max_width = max_width;
  config.quality = settings.quality;
  // Each record arrives with room for the record layer, which seals it where it stands.
  config.room = {secure::kLengthSize, secure::kTagSize};
  // The viewer's quality and monitor choices reach the producer through `image`.
  std::shared_ptr<ImageControl> image;
  if (settings.features.has(features::kImageControl)) {
    image = std::make_shared<ImageControl>(image_control_setup(settings, hooks));
    config.source = image->wrap_source(std::move(config.source));
    image->set_waker(config.queue.waker());
  }
  // The viewer's keyframe requests and the measured rate reach the VP9 encoder through `vp9`.
  std::shared_ptr<Vp9HostLink> vp9;
  if (settings.features.has(features::kVp9)) {
    if (auto link = use_vp9_stream(config, image ? image->encoder() : nullptr)) {
      vp9 = std::move(*link);
      hooks.console.out("imagen: VP9\n");
    } else {
      // The viewer reads JPEG frames in this stream too.
      hooks.console.err(fill("no se pudo preparar el codificador VP9, se envía JPEG: {}\n",
                             link.error().one_line()));
    }
  }
  if (image && !vp9) use_chosen_jpeg(config, image->encoder());
  std::function<void()> keyframe_wanted;
  if (vp9) keyframe_wanted = [vp9] { vp9->request_keyframe(); };
  RecordHandler image_request;
  if (image) {
    image_request = [image](std::span<const std::uint8_t> record) { image->on_request(record); };
  }

  auto [reader, writer] = secure::split(std::move(*channel));
  owned.writer.emplace(std::move(writer));
  if (image) {
    // What the viewer may choose, before the first frame.
    if (auto sent = co_await secure::send_record(*owned.writer, image->state_record()); !sent) {
      co_return std::unexpected(std::move(sent.error()).context("enviando fotograma"));
    }
  }

  ClipboardRecordHook clipboard_record;
  if (settings.features.has(features::kClipboard)) {
    open_clipboard(owned, settings, hooks, executor);
    if (auto share = owned.clipboard_share) {
      clipboard_record = [share](std::span<const std::uint8_t> record) { share->received(record); };
      if (share->accepts()) {
        // Named, not a temporary inside co_await (GCC 12).
        const auto accept = encode_clipboard_accept();
        if (auto sent = co_await secure::send_record(*owned.writer, accept); !sent) {
          co_return std::unexpected(std::move(sent.error()).context("enviando el portapapeles"));
        }
      }
    }
  }

  if (settings.control_allowed) {
    auto injector = hooks.make_injector(display);
    if (injector && image) {
      // The pointer lands on whichever monitor is shown.
      auto retargeting = std::make_unique<RetargetingInjector>(
          std::move(*injector), hooks.make_injector, hooks.console.err);
      image->set_monitor_listener(
          [target = retargeting->target()](const capture::DisplayInfo& info) {
            target->retarget(info);
          });
      injector = std::move(retargeting);
    }
    if (!injector) {
      // Watching still works; the viewer's input is then never read.
      hooks.console.err(
          fill("no se pudo activar el control remoto: {}\n", injector.error().one_line()));
      owned.idle_reader.emplace(std::move(reader));
    } else {
      owned.events = std::make_shared<input::EventQueue>();
      owned.injector = start_injector(std::move(*injector), owned.events, hooks.console);
      asio::co_spawn(executor,
                     input_reader(std::move(reader), owned.events, hooks.console.err,
                                  keyframe_wanted, clipboard_record, image_request),
                     asio::detached);
    }
  } else {
    owned.idle_reader.emplace(std::move(reader));
  }
  // Without control the viewer's records are read only for its keyframe and image requests
  // and a shared clipboard's accept.
  if (owned.idle_reader && (keyframe_wanted || clipboard_record || image_request)) {
    asio::co_spawn(executor,
                   keyframe_reader(std::move(*owned.idle_reader), keyframe_wanted, clipboard_record,
                                   image_request),
                   asio::detached);
    owned.idle_reader.reset();
  }

  // Who watches, since when and whether it may control: on the console and in the window.
  HostSessionView view;
  view.viewer = settings.peer_id;
  view.since = clock_text(hooks.now());
  view.may_control = owned.events != nullptr;
  view.code = code;
  hooks.console.out(session_started_line(view.viewer, view.since, view.may_control));
  owned.shown = true;
  if (hooks.show_session) hooks.show_session(view);

  owned.producer = start_producer_thread(std::move(config), hooks.console.err);

  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  FramePacer pacer;  // the next frame is asked for only when the previous one has (nearly) left
  for (;;) {
    pacer.asked();
    owned.frames.request();
    auto next = co_await next_record(owned);
    if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
    if (!next) co_return std::unexpected(std::move(next.error()));
    auto& record = *next;
    if (!record) {
      hooks.console.out(fill("la fuente de pantalla terminó tras {} fotogramas\n", frames_sent));
      co_return Result<>{};
    }
    pacer.arrived();
    if (image) {
      // A change the producer applied goes out before the frame that shows it.
      if (auto state = image->take_changed_state()) {
        if (auto sent = co_await secure::send_record(*owned.writer, *state); !sent) {
          co_return std::unexpected(std::move(sent.error()).context("enviando fotograma"));
        }
        bytes_sent += state->size();
      }
    }
    if (vp9) {
      // Tiles that this frame changes are dropped by the viewer before it shows the frame.
      for (const auto& before : vp9->take_before_frame()) {
        if (auto sent = co_await secure::send_record(*owned.writer, before); !sent) {
          co_return std::unexpected(std::move(sent.error()).context("enviando fotograma"));
        }
        bytes_sent += before.size();
      }
    }
    bytes_sent += record->size() - secure::kLengthSize - secure::kTagSize;
    // Exact tiles of a still screen are no frame.
    const bool frame = (*record)[secure::kLengthSize] != media::kExactTilesKind;
    if (auto sent = co_await secure::send_record_in_place(*owned.writer, *record); !sent) {
      co_return std::unexpected(std::move(sent.error()).context("enviando fotograma"));
    }
    if (frame && ++frames_sent % kReportEvery == 0) {
      hooks.console.out(
          fill("{} fotogramas enviados ({} MB)\n", frames_sent, bytes_sent / kMegabyte));
    }
    auto progress = co_await owned.writer->wait_unacknowledged(pacer.allowance());
    if (!progress) {
      co_return std::unexpected(std::move(progress.error()).context("enviando fotograma"));
    }
    pacer.acknowledged(*progress);
    if (vp9) {
      // What was delivered reads low while the screen changes little (the link idles between
      // frames), so the congestion window's rate keeps the encoder from aiming ever lower.
      const double seconds = std::chrono::duration<double>(progress->round_trip).count();
      const double window_rate =
          seconds > 0 ? static_cast<double>(progress->congestion_window) / seconds : 0;
      vp9->set_delivery_rate(std::max(pacer.delivery_rate(), window_rate));
    }
  }
}

}  // namespace

std::string width_suffix(std::uint32_t display_width, std::uint32_t max_width) {
  if (max_width == 0 || display_width <= max_width) return {};
  return fill(" (enviando a {} de ancho)", max_width);
}

std::string sharing_line(const capture::DisplayInfo& display, std::uint32_t fps,
                         std::uint32_t max_width) {
  return fill("sesión cifrada establecida — compartiendo {}x{} a {} fps{}\n", display.width,
              display.height, fps, width_suffix(display.width, max_width));
}

Task<void> serve_host_session(protocol::MsgStream stream, HostSettings settings,
                              HostSessionHooks hooks) {
  Owned owned;
  Result<> outcome = co_await host_body(std::move(stream), settings, hooks, owned);

  // Release in order: the send side (finishing the stream, wiping its key), the unread
  // receive side, the frame queue (the producer ends at its next delivery), the source if it
  // never reached the producer, and the injector's queue. A shared clipboard goes first.
  owned.end_clipboard();
  owned.writer.reset();
  owned.idle_reader.reset();
  owned.frames.close();
  settings.screen = std::string();
  settings.identity.reset();
  if (owned.events) owned.events->close();
  std::vector<std::thread> threads;
  threads.push_back(std::move(owned.producer));
  threads.push_back(std::move(owned.injector));
  co_await join_elsewhere(std::move(threads));

  // Thrown by the user, the switch ends the session with no failure (and its starter cancels the
  // task too); cancelled otherwise, the run is ending and the session says nothing more.
  const bool stopped_here = hooks.stop && hooks.stop->stopped();
  const bool cancelled = co_await stop_requested();
  if (!outcome && !cancelled && !stopped_here) {
    hooks.console.err(
        fill("la sesión con {} falló: {}\n", settings.peer_id, outcome.error().one_line()));
  }
  if (owned.shown) {
    const SessionEnd end = stopped_here ? SessionEnd::StoppedSharing
                           : outcome    ? SessionEnd::ScreenEnded
                                        : classify_end(outcome.error());
    if (stopped_here || !cancelled) {
      hooks.console.out(
          session_ended_line(settings.peer_id, clock_text(hooks.now()), end_words(end)));
    }
    if (hooks.end_session) hooks.end_session(end);
  }
}

Task<void> run_host_session(std::shared_ptr<quic::Connection> connection, HostSettings settings,
                            HostSessionHooks hooks) {
  // Our own handle stays with us to the end: the stream lives on this connection.
  auto stream = co_await signaling::open_relay(connection, settings.ticket);
  if (!stream) {
    settings.screen = std::string();
    settings.identity.reset();
    if (hooks.stop) hooks.stop->ended();
    if (co_await stop_requested()) co_return;
    hooks.console.err(
        fill("la sesión con {} falló: {}\n", settings.peer_id, stream.error().one_line()));
    co_return;
  }
  std::shared_ptr<StopSwitch> stop = hooks.stop;
  if (stop) stop->attach(stream->shared_stream());
  co_await serve_host_session(std::move(*stream), std::move(settings), std::move(hooks));
  if (stop) stop->ended();
  connection.reset();
}

void StopSwitch::attach(ByteStreamPtr stream) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
  if (stopped_ && stream_) stream_->reset();
}

void StopSwitch::stop() {
  ByteStreamPtr stream;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stream = stream_;
  }
  if (stream) stream->reset();
}

bool StopSwitch::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void StopSwitch::ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  stream_.reset();
}

bool StopSwitch::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace kalondra::session
