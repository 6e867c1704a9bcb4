#include "session/host_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "access/control.h"
#include "base/fill.h"
#include "base/task_group.h"
#include "input/event_queue.h"
#include "media/producer.h"
#include "media/record_queue.h"
#include "media/records.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/input_tasks.h"
#include "session/threads.h"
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
};

// How many bytes of the previous frame may still be unacknowledged when the next one is asked
// for. Asking takes `preparing` (capture and encoding) before the new frame is written, and the
// acknowledgement of a byte comes a round trip after it left, so the link stays busy without a
// queue if the rest of the previous frame takes as long to leave as that: rate × (round trip +
// preparing).
std::uint64_t unacknowledged_allowance(double bytes_per_second, std::chrono::nanoseconds round_trip,
                                       std::chrono::nanoseconds preparing) {
  const double seconds = std::chrono::duration<double>(round_trip + preparing).count();
  return static_cast<std::uint64_t>(bytes_per_second * seconds);
}

// The rate at which the stream's bytes are acknowledged, from one asking to the next. Where the
// link idled in between (the allowance was too small) this reads low, the allowance grows, and
// the idle time shrinks; where a queue formed it reads the link's own rate. So it settles on the
// link's rate with neither idle time nor a queue.
class AckRate {
 public:
  double update(const SendProgress& progress) {
    const auto now = std::chrono::steady_clock::now();
    if (seen_ && now > at_ && progress.acknowledged >= acknowledged_) {
      const double sample = static_cast<double>(progress.acknowledged - acknowledged_) /
                            std::chrono::duration<double>(now - at_).count();
      rate_ = rate_ == 0 ? sample : (rate_ + sample) / 2;
    }
    seen_ = true;
    at_ = now;
    acknowledged_ = progress.acknowledged;
    return rate_;
  }

 private:
  bool seen_ = false;
  std::chrono::steady_clock::time_point at_;
  std::uint64_t acknowledged_ = 0;
  double rate_ = 0;
};

// The injector thread with its lines on the session's console.
std::thread start_injector(std::unique_ptr<input::Injector> injector,
                           std::shared_ptr<input::EventQueue> events, Console console) {
  return std::thread([injector = std::move(injector), events = std::move(events),
                      console = std::move(console)] {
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

// The session up to the end of its frame loop. `screen`, `hooks` and `owned` belong to the
// caller, which releases them after this returns.
Task<Result<>> host_body(protocol::MsgStream stream,
                         std::shared_ptr<const identity::DeviceIdentity> identity,
                         std::string ticket, std::string viewer_key, Screen& screen,
                         std::string password, bool control_allowed, std::uint32_t fps,
                         std::uint32_t max_width, std::uint8_t quality, HostSessionHooks& hooks,
                         Owned& owned) {
  const std::string viewer = viewer_key;  // whose wrong passwords the throttle counts
  auto channel = co_await secure::establish_secure_channel(
      std::move(stream), std::move(identity), std::move(viewer_key), ticket, secure::Role::Callee);
  if (!channel) {
    co_return std::unexpected(std::move(channel.error()).context("acordando el cifrado de la sesión"));
  }
  if (auto granted = co_await access::grant_access(*channel, std::move(password),
                                                   hooks.access_limit, hooks.throttle.get(),
                                                   viewer);
      !granted) {
    co_return granted;
  }
  if (co_await stop_requested()) co_return std::unexpected(cancelled_error());

  if (const auto* refusal = std::get_if<std::string>(&screen)) {
    const auto record =
        media::make_control_record(access::encode_control(access::SessionError{*refusal}));
    (void)co_await secure::send_record(*channel, record);  // a courtesy; its failure changes nothing
    hooks.console.out(fill("conexión rechazada: {}\n", *refusal));
    co_return Result<>{};
  }

  auto& source = std::get<std::unique_ptr<capture::FrameSource>>(screen);
  const capture::DisplayInfo display = source->info();
  hooks.console.out(sharing_line(display, fps, max_width));

  auto [reader, writer] = secure::split(std::move(*channel));
  owned.writer.emplace(std::move(writer));

  const auto executor = co_await asio::this_coro::executor;
  if (control_allowed) {
    auto injector = hooks.make_injector(display);
    if (!injector) {
      // Watching still works; the viewer's input is then never read.
      hooks.console.err(fill("no se pudo activar el control remoto: {}\n",
                             injector.error().one_line()));
      owned.idle_reader.emplace(std::move(reader));
    } else {
      owned.events = std::make_shared<input::EventQueue>();
      owned.injector = start_injector(std::move(*injector), owned.events, hooks.console);
      asio::co_spawn(executor, input_reader(std::move(reader), owned.events, hooks.console.err),
                     asio::detached);
    }
  } else {
    owned.idle_reader.emplace(std::move(reader));
  }

  auto queue = media::make_requested_record_queue(executor);
  owned.frames = std::move(queue.receiver);
  media::ProducerConfig config;
  config.interval = media::interval_from_fps(fps);
  config.source = std::move(source);
  config.queue = std::move(queue.sender);
  config.max_width = max_width;
  config.quality = quality;
  // Each record arrives with room for the record layer, which seals it where it stands.
  config.room = {secure::kLengthSize, secure::kTagSize};
  owned.producer = start_producer_thread(std::move(config), hooks.console.err);

  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  // The next frame is asked for only when the previous one has (nearly) left: see
  // unacknowledged_allowance.
  std::uint64_t allowance = 0;  // nothing measured yet: the whole frame must be acknowledged
  std::chrono::nanoseconds preparing{0};
  AckRate ack_rate;
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    owned.frames.request();
    auto record = co_await owned.frames.receive();
    if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
    if (!record) {
      hooks.console.out(fill("la fuente de pantalla terminó tras {} fotogramas\n", frames_sent));
      co_return Result<>{};
    }
    preparing = (3 * preparing + (std::chrono::steady_clock::now() - asked)) / 4;
    bytes_sent += record->size() - secure::kLengthSize - secure::kTagSize;
    if (auto sent = co_await secure::send_record_in_place(*owned.writer, *record); !sent) {
      co_return std::unexpected(std::move(sent.error()).context("enviando fotograma"));
    }
    ++frames_sent;
    if (frames_sent % kReportEvery == 0) {
      hooks.console.out(
          fill("{} fotogramas enviados ({} MB)\n", frames_sent, bytes_sent / kMegabyte));
    }
    auto progress = co_await owned.writer->wait_unacknowledged(allowance);
    if (!progress) {
      co_return std::unexpected(std::move(progress.error()).context("enviando fotograma"));
    }
    allowance =
        unacknowledged_allowance(ack_rate.update(*progress), progress->round_trip, preparing);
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

Task<void> serve_host_session(protocol::MsgStream stream,
                              std::shared_ptr<const identity::DeviceIdentity> identity,
                              std::string ticket, std::string viewer_key, std::string viewer_id,
                              Screen screen, std::string password, bool control_allowed,
                              std::uint32_t fps, std::uint32_t max_width, std::uint8_t quality,
                              HostSessionHooks hooks) {
  Owned owned;
  Result<> outcome = co_await host_body(std::move(stream), std::move(identity), std::move(ticket),
                                        std::move(viewer_key), screen, std::move(password),
                                        control_allowed, fps, max_width, quality, hooks, owned);

  // Release in order: the send side (finishing the stream, wiping its key), the unread
  // receive side, the frame queue (the producer ends at its next delivery), the source if it
  // never reached the producer, and the injector's queue.
  owned.writer.reset();
  owned.idle_reader.reset();
  owned.frames.close();
  screen = std::string();
  if (owned.events) owned.events->close();
  std::vector<std::thread> threads;
  threads.push_back(std::move(owned.producer));
  threads.push_back(std::move(owned.injector));
  co_await join_elsewhere(std::move(threads));

  if (!outcome && !co_await stop_requested()) {
    hooks.console.err(
        fill("la sesión con {} falló: {}\n", viewer_id, outcome.error().one_line()));
  }
}

Task<void> run_host_session(std::shared_ptr<quic::Connection> connection,
                            std::shared_ptr<const identity::DeviceIdentity> identity,
                            std::string ticket, std::string viewer_key, std::string viewer_id,
                            Screen screen, std::string password, bool control_allowed,
                            std::uint32_t fps, std::uint32_t max_width, std::uint8_t quality,
                            HostSessionHooks hooks) {
  // Our own handle stays with us to the end: the stream lives on this connection.
  auto stream = co_await signaling::open_relay(connection, ticket);
  if (!stream) {
    screen = std::string();
    identity.reset();
    if (co_await stop_requested()) co_return;
    hooks.console.err(
        fill("la sesión con {} falló: {}\n", viewer_id, stream.error().one_line()));
    co_return;
  }
  co_await serve_host_session(std::move(*stream), std::move(identity), std::move(ticket),
                              std::move(viewer_key), std::move(viewer_id), std::move(screen),
                              std::move(password), control_allowed, fps, max_width, quality,
                              std::move(hooks));
  connection.reset();
}

}  // namespace kalondra::session
