#include "main/driver.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <variant>
#include <vector>

#include "base/fill.h"
#include "base/task_group.h"
#include "capture/displays.h"
#include "features/features.h"
#include "identity/identity.h"
#include "identity/recent.h"
#include "main/password.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "quic/quic.h"
#include "session/host_session.h"
#include "session/input_channel.h"
#include "session/known_peers.h"
#include "session/session_words.h"
#include "session/viewer_session.h"
#include "signaling/signaling_client.h"

namespace kalondra::main {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Seconds deadline_length(const RunConfig& config, bool window) {
  if (config.host || window) return Seconds(31'536'000);
  if (config.wait) return Seconds(*config.wait);
  return Seconds(10);
}

Clock::time_point deadline_at(Clock::time_point start, Seconds length) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (room.count() <= 0 || length.count() >= static_cast<std::uint64_t>(room.count())) {
    return Clock::time_point::max();
  }
  return start + std::chrono::seconds(static_cast<std::int64_t>(length.count()));
}

std::chrono::seconds retry_delay(unsigned failures) {
  if (failures == 0) return std::chrono::seconds(1);
  if (failures >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(std::min(60, 1 << failures));
}

bool keeps_going(const RunConfig& config, bool window) {
  return config.wait.has_value() || config.host || window;
}

std::string screen_ready_line(const capture::DisplayInfo& display) {
  return capture::display_line(display) + " · captura lista\n";
}

std::string id_block(const std::string& id, const std::string& password, bool no_control) {
  std::string out = "\n";
  out += fill("  ID:          {}\n", id);
  out += fill("  Contraseña:  {}\n", password);
  out += "\nDa esos dos datos a quien te vaya a ayudar.\n";
  if (no_control) out += "(solo podrán mirar: el control está desactivado)\n";
  out += "esperando conexiones — cierra esta ventana para terminar\n";
  return out;
}

std::string viewer_end_status(const Result<session::ViewerEnd>& result, bool& is_error) {
  is_error = true;
  if (!result)
    return session::as_sentence(session::end_words(session::classify_end(result.error())));
  if (result->cause) {
    const session::SessionEnd end = session::classify_end(*result->cause);
    is_error = session::end_is_trouble(end);
    return fill("La sesión terminó: {}", session::end_words(end));
  }
  if (!result->reason.empty()) {
    return fill("La sesión terminó: {}", session::end_words(session::SessionEnd::CannotShare));
  }
  is_error = false;
  return "La sesión terminó";
}

namespace {

struct Tick {};
struct DeadlinePassed {};
struct RetryTick {};  // one second less to wait before registering again
struct Stopped {};    // the driver was asked to stop
// A command of the window; nothing once the window has closed its end.
struct WindowCommand {
  std::optional<window::UiCommand> command;
};
// The connection to the server went silent (our packets unanswered), or was heard again.
struct ServerSilence {
  bool silent = false;
};
using Event = std::variant<Tick, DeadlinePassed, RetryTick, Stopped, Result<protocol::Msg>,
                           WindowCommand, ServerSilence>;

// The loop's one queue, for the whole run. Its sources post to it and the loop takes events in
// arrival order, which is the fair choice among sources: nothing that is ready waits behind a
// later one. Everything touching it runs on the driver's strand, so it needs no lock; the timer
// only wakes the loop, and cancelling a timer wait loses nothing. A stop request comes before
// anything still queued.
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor executor) : signal_(executor) {}

  void push(Event event) {
    events_.push_back(std::move(event));
    signal_.cancel();
  }

  Task<Event> pop() {
    for (;;) {
      if (co_await stop_requested()) co_return Stopped{};
      if (!events_.empty()) break;
      signal_.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

 private:
  asio::steady_timer signal_;
  std::deque<Event> events_;
};

// A source's right to post: a source started for one registration falls silent when that
// registration's loop has ended, so nothing of it reaches a later one.
struct Live {
  bool yes = true;
};
using LivePtr = std::shared_ptr<Live>;

// Posts `make()` every period while `live`. Each expiry is posted even when the loop is busy, so
// expiries missed meanwhile are made up one each when it comes back.
template <class Make>
Task<void> periodic_task(std::shared_ptr<asio::steady_timer> timer,
                         std::shared_ptr<EventQueue> queue, LivePtr live, Clock::duration period,
                         Make make) {
  auto next = Clock::now() + period;  // the immediate first expiry is consumed without an event
  for (;;) {
    timer->expires_at(next);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !live->yes) co_return;
    queue->push(make());
    next += period;
  }
}

// A periodic source for as long as this object lives: the loop gets `make()` every period, and
// nothing more once it is gone.
class Periodic {
 public:
  template <class Make>
  Periodic(const asio::any_io_executor& executor, std::shared_ptr<EventQueue> queue,
           Clock::duration period, Make make)
      : live_(std::make_shared<Live>()), timer_(std::make_shared<asio::steady_timer>(executor)) {
    asio::co_spawn(executor,
                   periodic_task(timer_, std::move(queue), live_, period, std::move(make)),
                   asio::detached);
  }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  ~Periodic() {
    live_->yes = false;
    timer_->cancel();
  }

 private:
  LivePtr live_;
  std::shared_ptr<asio::steady_timer> timer_;
};

Task<void> deadline_task(std::shared_ptr<asio::steady_timer> timer,
                         std::shared_ptr<EventQueue> queue, Clock::time_point at) {
  timer->expires_at(at);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) queue->push(DeadlinePassed{});
}

// Reads the signalling stream until its first error. The read is never cancelled: it ends when
// the stream ends (the connection is closed when its registration's loop ends).
Task<void> reader_task(std::shared_ptr<signaling::SignalingClient> client,
                       std::shared_ptr<EventQueue> queue, LivePtr live) {
  for (;;) {
    auto msg = co_await client->read_msg();
    if (!live->yes) co_return;
    const bool failed = !msg.has_value();
    queue->push(std::move(msg));
    if (failed) co_return;
  }
}

// Forwards the window's commands into the loop, and then the notice that the window is gone.
// Cancelled when the run ends.
Task<void> command_task(std::shared_ptr<window::CommandReceiver> commands,
                        std::shared_ptr<EventQueue> queue) {
  for (;;) {
    auto command = co_await commands->receive();
    if (co_await stop_requested()) co_return;
    const bool closed = !command.has_value();
    queue->push(WindowCommand{std::move(command)});
    if (closed) co_return;
  }
}

// The window's side of the driver. Every update takes the state's lock only for the change and
// wakes the window after releasing it; without a window nothing happens.
class WindowReport {
 public:
  explicit WindowReport(window::UiLink* link) : link_(link) {}

  template <class Change>
  void update(Change change) {
    if (!link_) return;
    {
      std::lock_guard lock(link_->shared.state->mutex);
      change(link_->shared.state->data);
    }
    link_->proxy(window::UiEvent::StateChanged);
  }

  void status(std::string text, bool is_error) {
    update([&](ui::UiStateData& state) {
      state.status = std::move(text);
      state.status_is_error = is_error;
    });
  }

 private:
  window::UiLink* link_;
};

// The devices connected to last, for the home screen; none when the file cannot be read.
std::vector<std::string> recent_devices(const std::shared_ptr<identity::RecentDevices>& recent) {
  if (!recent) return {};
  auto ids = recent->list();
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

// What the viewer's bar showed of the session, gone with it; the home screen that follows
// offers the device just left among the recent ones.
void clear_viewer_bar(ui::UiStateData& ui, const std::shared_ptr<identity::RecentDevices>& recent) {
  ui.peer.clear();
  ui.viewer_code.clear();
  ui.image_controls.reset();
  ui.link_line.clear();
  ui.link_is_behind = false;
  ui.recent_devices = recent_devices(recent);
}

// The status line of a window-mode viewer session that ended by itself. The status line says it
// in words; the console keeps the error as it is.
void report_session_end(WindowReport& report, const Result<session::ViewerEnd>& result,
                        const session::Console& console,
                        const std::shared_ptr<identity::RecentDevices>& recent) {
  if (!result && console.err) console.err(fill("la sesión falló: {}\n", result.error().one_line()));
  report.update([&result, &recent](ui::UiStateData& ui) {
    ui.viewing = false;
    clear_viewer_bar(ui, recent);
    ui.status = viewer_end_status(result, ui.status_is_error);
  });
}

// A window-mode viewer session and the step that follows its own end. A cancelled session (the
// disconnect button, or the run ending) leaves the window to whoever cancelled it.
Task<void> windowed_viewer_session(Task<Result<session::ViewerEnd>> session, window::UiLink* link,
                                   session::Console console,
                                   std::shared_ptr<identity::RecentDevices> recent) {
  auto result = co_await std::move(session);
  if (co_await stop_requested()) co_return;
  link->shared.input->clear();
  link->shared.clipboard->clear();
  link->shared.image_choices->clear();
  link->shared.frames->clear();
  WindowReport report(link);
  report_session_end(report, result, console, recent);
}

// What the driver keeps of each host session: enough to end it at once.
struct HostHandle {
  TaskGroup::Handle task;
  std::shared_ptr<session::StopSwitch> stop;
};

// A host session in the host's window: shown once it streams, gone with a status line saying why
// once it ends.
void show_in_window(session::HostSessionHooks& hooks, WindowReport report, std::uint64_t number,
                    std::string viewer) {
  hooks.show_session = [report, number](const session::HostSessionView& view) mutable {
    report.update([&](ui::UiStateData& state) {
      state.host_sessions[number] =
          ui::Watcher{view.viewer, view.since, view.may_control, view.code};
    });
  };
  hooks.end_session = [report, number,
                       viewer = std::move(viewer)](session::SessionEnd end) mutable {
    report.update([&](ui::UiStateData& state) {
      state.host_sessions.erase(number);
      state.status = end == session::SessionEnd::StoppedSharing
                         ? session::as_sentence(session::end_words(end))
                         : fill("La sesión con {} terminó: {}", viewer, session::end_words(end));
      state.status_is_error = session::end_is_trouble(end);
    });
  };
}

// What the driver keeps of the viewer session it started last in window mode: enough to end it.
struct ViewerHandle {
  TaskGroup::Handle task;
  ByteStreamPtr stream;
};

std::string text(const std::optional<std::string>& field) { return field.value_or(""); }

const char* const kOffline = "Sin conexión con el servidor; reintentando…";
// While the server does not answer: the connection is kept, for the network may come back.
const char* const kSilentLine =
    "AVISO: el servidor no responde; se mantiene la conexión por si vuelve la red\n";
const char* const kSilentStatus = "El servidor no responde; esperando a que vuelva la red…";
const char* const kHeardLine = "el servidor responde de nuevo\n";

// What the driver holds for the whole run, across registrations.
struct Run {
  RunConfig config;
  window::UiLink* ui = nullptr;
  DriverHooks hooks;
  asio::any_io_executor runtime;   // where sessions go, in parallel with the driver
  asio::any_io_executor executor;  // the driver's strand
  bool window = false;
  std::string password;
  std::shared_ptr<identity::DeviceIdentity> identity;               // changed only by registration
  std::shared_ptr<const identity::DeviceIdentity> shared_identity;  // the same, for sessions
  session::KnownPeers known;                                        // beside the identity file
  std::shared_ptr<identity::RecentDevices> recent;                  // beside the identity file
  std::uint64_t host_sessions = 0;  // how many host sessions this run started
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<TaskGroup> sessions;
  std::shared_ptr<asio::steady_timer> deadline;
  bool loop_started = false;  // the deadline is computed once, when the first loop starts
  std::optional<std::string> pending_password;  // of the last Connect command
  std::optional<ViewerHandle> viewer;           // window mode: the session started last
  std::vector<HostHandle> hosts;                // the host sessions that may still run
  // Wrong passwords from any viewer slow down the answers of the sessions after them.
  std::shared_ptr<access::PasswordThrottle> throttle = std::make_shared<access::PasswordThrottle>();

  WindowReport report() const { return WindowReport(ui); }
};

enum class Turn { Next, End };

void keep_host_session(Run& run, HostHandle handle) {
  std::erase_if(run.hosts, [](const HostHandle& h) { return h.stop->has_ended(); });
  run.hosts.push_back(std::move(handle));
}

// Ends every host session at once: each stream is reset, so its viewer learns at once, and each
// task cancelled. The sessions say themselves that the user stopped them.
void stop_sharing(Run& run) {
  for (HostHandle& host : std::exchange(run.hosts, {})) {
    host.stop->stop();
    run.sessions->cancel(host.task);
  }
}

// What this session turns on: the list the server said the other end offered ("connect_ready"
// and "incoming" carry it) against what this device offered.
features::Agreement agreement(const signaling::SignalingClient& client, const protocol::Msg& msg,
                              features::Side side) {
  std::optional<features::List> peer;
  if (msg.features) peer = features::parse(*msg.features);
  return features::agree(client.offered(), peer, side);
}

// The monitors a viewer of the image control may switch between, in the order --display counts
// them, starting from the one --display chose. None with the test pattern, or when they cannot
// be listed.
void offer_monitors(const Run& run, session::HostSettings& settings) {
  if (run.config.test_pattern) return;
  auto displays = run.hooks.list_displays();
  if (!displays) return;
  const auto in_force = capture::display_position(*displays, run.config.display);
  if (!in_force) return;
  settings.monitors = std::move(*displays);
  settings.monitor = *in_force;
  settings.open_monitor = [open = run.hooks.open_source](std::size_t index) {
    return open({.test_pattern = false, .display = static_cast<std::uint32_t>(index + 1)});
  };
}

// Handles one server message. Ends the run with a result, or lets the loop go on.
Task<std::variant<Turn, Result<>>> on_message(Run& run, signaling::SignalingClient& client,
                                              protocol::Msg msg) {
  auto& out = run.hooks.console.out;
  auto& err = run.hooks.console.err;
  const RunConfig& config = run.config;
  WindowReport report = run.report();

  if (msg.type == "pong") {
  } else if (msg.type == "error") {
    out(fill("error del servidor: {} ({})\n", text(msg.message), text(msg.code)));
    // The answer to a Connect of the window: say so where the user waits for it.
    if (run.pending_password) {
      report.status(msg.message && !msg.message->empty() ? *msg.message : text(msg.code), true);
    }
  } else if (msg.type == "lookup_ok") {
    std::string status =
        msg.online ? fill("en línea desde {}", text(msg.endpoint)) : "desconectado";
    out(fill("encontrado {}: {}\n", text(msg.id), status));
  } else if (msg.type == "lookup_fail") {
    out(fill("no se pudo usar {}: {}\n", text(msg.id), text(msg.reason)));
  } else if (msg.type == "incoming") {
    out(fill("conexión entrante de {}\n", text(msg.from_id)));
    if (config.host) {
      if (!msg.ticket || !msg.from_pubkey) {
        err("aviso de entrante sin vale o clave; se ignora\n");
      } else {
        session::Screen screen;
        auto source =
            run.hooks.open_source({.test_pattern = config.test_pattern, .display = config.display});
        if (source) {
          screen = std::move(*source);
        } else {
          std::string reason = source.error().one_line();
          err(fill("no se pudo abrir la pantalla: {}\n", reason));
          screen = std::move(reason);
        }
        session::HostSessionHooks session_hooks;
        session_hooks.console = run.hooks.console;
        session_hooks.throttle = run.throttle;
        session_hooks.stop = std::make_shared<session::StopSwitch>();
        if (run.ui) show_in_window(session_hooks, report, ++run.host_sessions, text(msg.from_id));
        // Not awaited: the session runs until it ends by itself or the run ends.
        session::HostSettings settings;
        settings.identity = run.shared_identity;
        settings.ticket = *msg.ticket;
        settings.peer_key = *msg.from_pubkey;
        settings.peer_id = text(msg.from_id);
        settings.features = agreement(client, msg, features::Side::Callee);
        settings.password = run.password;
        settings.known_viewers = run.known.viewers;
        settings.screen = std::move(screen);
        settings.control_allowed = !config.no_control;
        settings.fps = config.fps;
        settings.max_width = config.max_width;
        settings.quality = config.quality;
        std::shared_ptr<session::StopSwitch> stop = session_hooks.stop;
        if (settings.features.has(features::kImageControl)) offer_monitors(run, settings);
        auto task = run.sessions->start(session::run_host_session(
            client.connection(), std::move(settings), std::move(session_hooks)));
        keep_host_session(run, HostHandle{std::move(task), std::move(stop)});
      }
    }
  } else if (msg.type == "connect_ready") {
    const std::string peer = text(msg.to_id);
    out(fill("conectado con {}\n", peer));
    if (!msg.ticket || !msg.to_pubkey) {
      err("el servidor no mandó vale o clave\n");
      co_return Result<>{};
    }
    // The pending password of the last Connect command comes first.
    std::optional<std::string> viewer_password = std::move(run.pending_password);
    run.pending_password.reset();
    if (!viewer_password) viewer_password = config.password;
    if (!viewer_password) {
      err("falta la contraseña del otro equipo\n");
      co_return Result<>{};
    }
    auto relay = co_await signaling::open_relay(client.connection(), *msg.ticket);
    if (!relay) {
      co_return std::unexpected(std::move(relay.error()).context("abriendo el túnel de medios"));
    }
    session::ViewerSettings settings;
    settings.identity = run.shared_identity;
    settings.ticket = *msg.ticket;
    settings.peer_key = *msg.to_pubkey;
    settings.peer_id = peer;
    settings.features = agreement(client, msg, features::Side::Caller);
    settings.password = *viewer_password;
    settings.known_hosts = run.known.hosts;
    settings.recent_devices = run.recent;
    settings.frames_folder = config.view;
    settings.frame_limit = config.frames;
    if (!run.window) {
      // The session runs inside the driver and its end ends the run.
      std::optional<session::ViewerWindow> links;
      if (run.hooks.console_viewer_links) links = run.hooks.console_viewer_links(run.runtime);
      auto viewed = co_await session::run_viewer_session(std::move(*relay), std::move(settings),
                                                         std::move(links), run.hooks.console);
      if (!viewed) co_return std::unexpected(std::move(viewed.error()));
      co_return Result<>{};
    }

    // Window mode: the session is a task of its own, fed by a new input channel, and the loop
    // goes on.
    window::UiLink* ui = run.ui;
    auto channel = session::make_input_channel(run.runtime);
    ui->shared.input->put(std::move(channel.sender));
    report.update([&peer](ui::UiStateData& state) {
      state.viewing = true;
      state.peer = fill("Conectado con {}", peer);
      state.viewer_code.clear();
      state.link_line.clear();
      state.link_is_behind = false;
      state.image_controls.reset();
      state.status.clear();
      state.status_is_error = false;
    });
    session::ViewerWindow links;
    links.put_frame = [frames = ui->shared.frames](session::Picture picture) {
      frames->put(std::move(picture));
    };
    links.wake_new_frame = [proxy = ui->proxy] { return proxy(window::UiEvent::NewFrame); };
    links.input = std::move(channel.receiver);
    auto clipboard = make_unbounded_channel<std::string>(run.runtime);
    ui->shared.clipboard->put(std::move(clipboard.sender));
    links.clipboard = std::move(clipboard.receiver);
    links.set_clipboard = [slot = ui->shared.clipboard, proxy = ui->proxy](std::string text) {
      slot->offer(std::move(text));
      proxy(window::UiEvent::ClipboardText);
    };
    links.show_code = [report](std::string code) mutable {
      report.update([&](ui::UiStateData& state) { state.viewer_code = std::move(code); });
    };
    links.show_link = [report](std::string line, bool behind) mutable {
      report.update([&](ui::UiStateData& state) {
        state.link_line = std::move(line);
        state.link_is_behind = behind;
      });
    };
    // The relayed frames cross the connection to the server: its estimate is the one known.
    links.round_trip = [connection = std::weak_ptr<quic::Connection>(client.connection())] {
      auto held = connection.lock();
      return held ? held->round_trip() : std::chrono::nanoseconds(0);
    };
    if (settings.features.has(features::kImageControl)) {
      auto choices = make_unbounded_channel<media::ImageRequest>(run.runtime);
      ui->shared.image_choices->put(std::move(choices.sender));
      links.image_requests = std::move(choices.receiver);
      links.show_image_state = [report](media::ImageState state) mutable {
        report.update([&](ui::UiStateData& data) { data.image_controls = std::move(state); });
      };
    }
    ByteStreamPtr stream = relay->shared_stream();
    // The handle of an earlier session is dropped; that session goes on unobserved.
    auto task = run.sessions->start(
        windowed_viewer_session(session::run_viewer_session(std::move(*relay), std::move(settings),
                                                            std::move(links), run.hooks.console),
                                ui, run.hooks.console, run.recent));
    run.viewer = ViewerHandle{std::move(task), std::move(stream)};
  } else {
    out(fill("mensaje inesperado: {}\n", msg.type));
  }

  if (!keeps_going(config, run.window)) co_return Result<>{};
  co_return Turn::Next;
}

// Ends the window's viewer session at once: it is cancelled (nothing more of it runs or is
// shown), and once it has sent the releases of what it held down on the host (which its way
// out does, briefly), its stream is reset, so the host learns at once.
Task<void> disconnect(Run& run) {
  if (run.viewer) {
    ViewerHandle viewer = std::move(*run.viewer);
    run.viewer.reset();
    run.sessions->cancel(viewer.task);
    // Should the session not end soon all the same, the reset ends what it waits on.
    asio::steady_timer backstop(run.executor, std::chrono::seconds(3));
    backstop.async_wait([stream = viewer.stream](boost::system::error_code ec) {
      if (!ec) stream->reset();
    });
    co_await run.sessions->wait(viewer.task);
    backstop.cancel();
    viewer.stream->reset();
  }
  run.ui->shared.input->clear();
  run.ui->shared.clipboard->clear();
  run.ui->shared.image_choices->clear();
  run.ui->shared.frames->clear();
  run.report().update([&run](ui::UiStateData& state) {
    state.viewing = false;
    clear_viewer_bar(state, run.recent);
    state.status = "Sesión terminada";
    state.status_is_error = false;
  });
}

// A window command. A failure to send ends the run with that error.
Task<Result<>> on_command(Run& run, signaling::SignalingClient* client, window::UiCommand command) {
  if (auto* connect = std::get_if<window::Connect>(&command)) {
    if (!client) {  // waiting to register again: nothing can be asked of the server
      run.report().status(kOffline, true);
      co_return Result<>{};
    }
    run.pending_password = connect->password;
    run.report().status(fill("Conectando con {}…", connect->id), false);
    const std::string target = connect->id;
    co_return co_await client->request_connect(target);
  }
  if (std::holds_alternative<window::StopSharing>(command)) {
    stop_sharing(run);
    co_return Result<>{};
  }
  co_await disconnect(run);
  co_return Result<>{};
}

// One registration's loop: from the announcement to the end of the run or of the connection.
Task<Result<>> serve(Run& run, std::shared_ptr<signaling::SignalingClient> client) {
  const RunConfig& config = run.config;
  auto& out = run.hooks.console.out;

  // 3. Announce.
  out(fill("registrado como {} (visto desde {})\n", client->id(), client->public_address()));

  // 4. Screen check: the source is closed again at once.
  if (config.host && !config.test_pattern) {
    auto source = run.hooks.open_source({.test_pattern = false, .display = config.display});
    if (source) {
      out(screen_ready_line((*source)->info()));
    } else {
      out(fill("AVISO: no se puede compartir la pantalla: {}\n", source.error().one_line()));
      out("      el equipo se registra igual, pero rechazará las conexiones\n");
    }
  }

  // 6. The window shows the ID and the password, whatever the run's role.
  run.report().update([&](ui::UiStateData& state) {
    state.device_id = client->id();
    state.password = run.password;
    state.password_warning = password_window_warning(run.password);
    state.status = "Listo para recibir conexiones";
    state.status_is_error = false;
  });

  // 7. Console announcement for the sharing role.
  if (config.host && !run.window) out(id_block(client->id(), run.password, config.no_control));
  // A chosen password that the window's form cannot type: said once a run, under the block.
  if (const std::string warning = password_console_warning(run.password);
      config.host && !run.loop_started && !warning.empty()) {
    out(warning);
  }

  // 9 to 12. The requests of the command line, once a run; the deadline, once a run; the
  // heartbeat and the reader, for this registration.
  if (!run.loop_started) {
    if (config.lookup) {
      if (auto sent = co_await client->lookup(*config.lookup); !sent) co_return sent;
    }
    if (config.connect) {
      if (auto sent = co_await client->request_connect(*config.connect); !sent) co_return sent;
    }
    run.loop_started = true;
    asio::co_spawn(run.executor,
                   deadline_task(run.deadline, run.queue,
                                 deadline_at(Clock::now(), deadline_length(config, run.window))),
                   asio::detached);
  }
  Periodic heartbeat(run.executor, run.queue, run.hooks.heartbeat_period,
                     [] { return Event{Tick{}}; });
  auto live = std::make_shared<Live>();
  struct Mute {  // however the loop ends, the reader falls silent
    LivePtr live;
    ~Mute() { live->yes = false; }
  } mute{live};
  asio::co_spawn(run.executor, reader_task(client, run.queue, live), asio::detached);
  // The transport tells of silence on its own strand; the loop hears of it on its own.
  client->connection()->watch_silence(
      [executor = run.executor, queue = run.queue, live](bool silent) {
        asio::post(executor, [queue, live, silent] {
          if (live->yes) queue->push(Event{ServerSilence{silent}});
        });
      });
  // The status line the silence covered, given back when the server answers again.
  std::optional<std::pair<std::string, bool>> before_silence;

  for (;;) {
    Event event = co_await run.queue->pop();
    if (auto* silence = std::get_if<ServerSilence>(&event)) {
      if (silence->silent && !before_silence) {
        out(kSilentLine);
        run.report().update([&](ui::UiStateData& state) {
          before_silence.emplace(state.status, state.status_is_error);
          state.status = kSilentStatus;
          state.status_is_error = true;
        });
        if (!before_silence) before_silence.emplace(std::string(), false);
      } else if (!silence->silent && before_silence) {
        out(kHeardLine);
        run.report().update([&](ui::UiStateData& state) {
          if (state.status != kSilentStatus) return;  // something newer is shown
          state.status = before_silence->first;
          state.status_is_error = before_silence->second;
        });
        before_silence.reset();
      }
      continue;
    }

    if (std::holds_alternative<Stopped>(event)) co_return Result<>{};
    if (std::holds_alternative<DeadlinePassed>(event)) {
      if (config.wait) out("tiempo de espera agotado\n");
      co_return Result<>{};
    }
    if (std::holds_alternative<RetryTick>(event)) continue;
    if (std::holds_alternative<Tick>(event)) {
      if (auto sent = co_await client->send_ping(); !sent) {
        co_return std::unexpected(std::move(sent.error()).context("enviando latido"));
      }
      continue;
    }
    if (auto* window_command = std::get_if<WindowCommand>(&event)) {
      if (!window_command->command) continue;  // the window is gone; the loop goes on
      window::UiCommand command = std::move(*window_command->command);
      if (auto done = co_await on_command(run, client.get(), std::move(command)); !done) {
        co_return done;
      }
      continue;
    }

    auto& read = std::get<Result<protocol::Msg>>(event);
    if (!read) co_return std::unexpected(std::move(read.error()).context("leyendo del servidor"));
    protocol::Msg msg = std::move(*read);
    auto turn = co_await on_message(run, *client, std::move(msg));
    if (auto* ended = std::get_if<Result<>>(&turn)) co_return std::move(*ended);
  }
}

// One registration and its loop, then the end of what it started. When the run is over (the
// loop ended it, or the driver was stopped) every session is cancelled, so none reports
// anything more, and once all have ended the connection is closed at once: nothing on it is
// wanted any more, and the server and the other ends learn without delay. When the connection
// or the server failed, the connection is closed first, and the sessions end by themselves and
// report as they do.
Task<Result<>> attempt(Run& run, bool& registered) {
  // Beside the identity: the certificates a self-hosted server is verified with, and the servers
  // met without verification, held to the certificate they showed first.
  signaling::ServerTrust trust = signaling::trust_beside_identity(run.identity->path());
  trust.first_meeting = [console = run.hooks.console](const std::string& line) {
    if (console.err) console.err(line + "\n");
  };
  auto joined = co_await signaling::connect_and_register(run.config.server, run.config.insecure,
                                                         *run.identity, features::offered(), trust);
  if (!joined) {
    co_return std::unexpected(
        std::move(joined.error()).context("conectando con el servidor de encuentro"));
  }
  registered = true;
  auto client = std::make_shared<signaling::SignalingClient>(std::move(*joined));
  auto connection = client->connection();
  Result<> result = co_await serve(run, client);
  run.viewer.reset();
  if (!result && !co_await stop_requested()) {
    co_await connection->close();
    co_await run.sessions->wait_all();
  } else {
    run.sessions->cancel_all();
    co_await run.sessions->wait_all();
    connection->close_now();
  }
  co_return result;
}

// The wait before registering again, with its countdown in the window's status line. The
// window's commands are answered meanwhile. False when the run ends during the wait.
Task<bool> wait_before_retry(Run& run, std::chrono::seconds delay) {
  Periodic countdown(run.executor, run.queue, std::chrono::seconds(1),
                     [] { return Event{RetryTick{}}; });
  for (auto left = delay.count(); left > 0;) {
    run.report().status(fill("Sin conexión con el servidor; reintentando en {} s", left), true);
    Event event = co_await run.queue->pop();
    if (std::holds_alternative<Stopped>(event) || std::holds_alternative<DeadlinePassed>(event)) {
      co_return false;
    }
    if (std::holds_alternative<RetryTick>(event)) {
      --left;
    } else if (auto* window_command = std::get_if<WindowCommand>(&event)) {
      if (!window_command->command) continue;
      window::UiCommand command = std::move(*window_command->command);
      (void)co_await on_command(run, nullptr, std::move(command));
    }
  }
  run.report().status(kOffline, true);
  co_return true;
}

// Registrations until the run ends. Without a window a failure ends the run; with one, the
// first failure is reported once on the error stream and the driver registers again after a
// growing wait, keeping its ID and password.
Task<Result<>> serve_run(Run& run) {
  unsigned failures = 0;
  bool reported = false;
  for (;;) {
    bool registered = false;
    Result<> result = co_await attempt(run, registered);
    if (co_await stop_requested()) co_return Result<>{};
    if (result || !run.window) co_return result;
    if (!reported) {
      run.hooks.console.err(fill("Error: {}\n", result.error().one_line()));
      reported = true;
    }
    failures = registered ? 0 : failures + 1;
    if (!co_await wait_before_retry(run, retry_delay(failures))) co_return Result<>{};
  }
}

Task<Result<>> drive(RunConfig config, window::UiLink* ui, DriverHooks hooks,
                     asio::any_io_executor runtime) {
  // A stop request ends the wait in progress; the driver then winds down by its own steps.
  co_await asio::this_coro::throw_if_cancelled(false);

  // 1. Identity.
  std::filesystem::path path;
  if (config.identity) {
    path = *config.identity;
  } else {
    auto found = identity::default_identity_path();
    if (!found) co_return std::unexpected(std::move(found.error()));
    path = std::move(*found);
  }
  auto loaded = identity::load_or_create(path);
  if (!loaded) {
    co_return std::unexpected(
        std::move(loaded.error())
            .context(fill("cargando la identidad de {}", platform::path_text(path))));
  }

  Run run;
  run.config = std::move(config);
  run.ui = ui;
  run.hooks = std::move(hooks);
  run.runtime = runtime;
  run.executor = co_await asio::this_coro::executor;
  run.window = ui != nullptr;
  // 5. The session password, fixed for the run.
  run.password = run.config.password ? *run.config.password : generate_password();
  run.identity = std::make_shared<identity::DeviceIdentity>(std::move(*loaded));
  run.shared_identity = run.identity;
  run.known = session::known_peers_beside(run.identity->path());
  run.recent = std::make_shared<identity::RecentDevices>(
      identity::beside_identity(run.identity->path(), identity::kRecentDevicesFile));
  run.report().update(
      [&run](ui::UiStateData& state) { state.recent_devices = recent_devices(run.recent); });
  run.queue = std::make_shared<EventQueue>(run.executor);
  run.sessions = TaskGroup::create(runtime, run.executor);
  run.deadline = std::make_shared<asio::steady_timer>(run.executor);

  // 8. The window's commands come to the loop for the whole run. The signal that ends their
  // task lives as long as the task does.
  auto commands_end = std::make_shared<asio::cancellation_signal>();
  if (ui && ui->commands) {
    auto commands = std::make_shared<window::CommandReceiver>(std::move(*ui->commands));
    ui->commands.reset();
    asio::co_spawn(
        run.executor, command_task(commands, run.queue),
        asio::bind_cancellation_slot(commands_end->slot(), [commands_end](std::exception_ptr) {}));
  }

  Result<> result = co_await serve_run(run);

  commands_end->emit(asio::cancellation_type::terminal);
  run.deadline->cancel();
  if (ui) {
    // Every session has ended: the window can no longer send input, and holds no picture.
    ui->shared.input->clear();
    ui->shared.clipboard->clear();
    ui->shared.image_choices->clear();
    ui->shared.frames->clear();
  }
  co_return result;
}

}  // namespace

Task<Result<>> run_driver(RunConfig config, window::UiLink* ui, DriverHooks hooks) {
  auto runtime = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(runtime);
  co_return co_await asio::co_spawn(strand, drive(std::move(config), ui, std::move(hooks), runtime),
                                    asio::use_awaitable);
}

namespace {

Task<void> driver_into(std::shared_ptr<std::promise<Result<>>> promise,
                       std::shared_ptr<std::atomic<bool>> ended, RunConfig config,
                       window::UiLink* ui, DriverHooks hooks) {
  Result<> result = co_await run_driver(std::move(config), ui, std::move(hooks));
  *ended = true;
  promise->set_value(std::move(result));
}

}  // namespace

DriverTask start_driver(asio::any_io_executor runtime, RunConfig config, window::UiLink* ui,
                        DriverHooks hooks) {
  auto group = TaskGroup::create(runtime, runtime);
  auto promise = std::make_shared<std::promise<Result<>>>();
  DriverTask task;
  task.result = promise->get_future();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto handle = group->start(driver_into(promise, ended, std::move(config), ui, std::move(hooks)));
  // A stop request that lands while the driver waits on something that takes no cancellation
  // (or before it waits on anything: Ctrl-C in the first moments of a run) would be lost; it is
  // repeated until the driver has ended.
  task.stop = [group, handle, ended, runtime] {
    asio::co_spawn(
        runtime,
        [group, handle, ended]() -> Task<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (!*ended) {
            group->cancel(handle);
            pause.expires_after(std::chrono::milliseconds(100));
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
  };
  return task;
}

}  // namespace kalondra::main
