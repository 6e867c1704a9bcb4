#include "main/driver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <variant>

#include "base/fill.h"
#include "capture/displays.h"
#include "identity/identity.h"
#include "main/password.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "quic/quic.h"
#include "session/host_session.h"
#include "session/input_channel.h"
#include "session/viewer_session.h"
#include "signaling/signaling_client.h"

namespace kalondra::main {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::chrono::seconds deadline_length(const RunConfig& config, bool window) {
  if (config.host || window) return std::chrono::seconds(31'536'000);
  if (config.wait) return std::chrono::seconds(*config.wait);
  return std::chrono::seconds(10);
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

namespace {

struct Tick {};
struct DeadlinePassed {};
// A command of the window; nothing once the window has closed its end.
struct WindowCommand {
  std::optional<window::UiCommand> command;
};
using Event = std::variant<Tick, DeadlinePassed, Result<protocol::Msg>, WindowCommand>;

// The loop's one queue. The reader and the timers post to it, the loop takes events in arrival
// order, which is the fair choice among sources: nothing that is ready waits behind a later one.
// Everything touching it runs on the driver's strand, so it needs no lock; the timer only wakes
// the loop, and cancelling a timer wait loses nothing.
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor executor) : signal_(executor) {}

  void push(Event event) {
    if (stopped_) return;
    events_.push_back(std::move(event));
    signal_.cancel();
  }

  Task<Event> pop() {
    while (events_.empty()) {
      signal_.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

  bool stopped() const { return stopped_; }
  void stop() {
    stopped_ = true;
    events_.clear();
  }

 private:
  asio::steady_timer signal_;
  std::deque<Event> events_;
  bool stopped_ = false;
};

// Posts one Tick per period. Each expiry is posted even when the loop is busy, so expiries missed
// meanwhile are made up one ping each when it comes back.
Task<void> heartbeat_task(std::shared_ptr<asio::steady_timer> timer,
                          std::shared_ptr<EventQueue> queue, Clock::duration period) {
  auto next = Clock::now() + period;  // the immediate first expiry is consumed without a ping
  while (!queue->stopped()) {
    timer->expires_at(next);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || queue->stopped()) co_return;
    queue->push(Tick{});
    next += period;
  }
}

Task<void> deadline_task(std::shared_ptr<asio::steady_timer> timer,
                         std::shared_ptr<EventQueue> queue, Clock::time_point at) {
  if (queue->stopped()) co_return;
  timer->expires_at(at);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) queue->push(DeadlinePassed{});
}

// Reads the signalling stream until its first error. The read is never cancelled: it ends when
// the stream ends.
Task<void> reader_task(std::shared_ptr<signaling::SignalingClient> client,
                       std::shared_ptr<EventQueue> queue) {
  for (;;) {
    auto msg = co_await client->read_msg();
    if (queue->stopped()) co_return;
    bool failed = !msg.has_value();
    queue->push(std::move(msg));
    if (failed) co_return;
  }
}

// Forwards the window's commands into the loop, and then the notice that the window is gone.
Task<void> command_task(std::shared_ptr<window::CommandReceiver> commands,
                        std::shared_ptr<EventQueue> queue) {
  for (;;) {
    auto command = co_await commands->receive();
    if (queue->stopped()) co_return;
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

 private:
  window::UiLink* link_;
};

// What the driver keeps of the viewer session it started last in window mode: enough to end it.
struct ViewerHandle {
  std::shared_ptr<std::atomic<bool>> cancelled;
  ByteStreamPtr stream;

  // Ends the session: its stream is reset, so whatever it waits for fails at once, and its own
  // end-of-session step is skipped.
  void cancel() {
    cancelled->store(true);
    stream->reset();
  }
};

// A window-mode viewer session and the step that follows its own end.
Task<void> windowed_viewer_session(Task<Result<>> session, window::UiLink* link,
                                   std::shared_ptr<std::atomic<bool>> cancelled) {
  Result<> result = co_await std::move(session);
  if (cancelled->load()) co_return;
  link->shared.input->clear();
  link->shared.frames->clear();
  WindowReport(link).update([&result](ui::UiStateData& ui) {
    ui.viewing = false;
    ui.peer.clear();
    ui.status = result ? "La sesión terminó" : result.error().one_line();
    ui.status_is_error = !result;
  });
}

// Stops the timers and the queue when the loop ends, however it ends.
struct LoopGuard {
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<asio::steady_timer> heartbeat, deadline;
  ~LoopGuard() {
    queue->stop();
    heartbeat->cancel();
    deadline->cancel();
  }
};

std::string text(const std::optional<std::string>& field) { return field.value_or(""); }

// The driver proper; runs on a strand so that it, its timers and its reader never overlap.
// `runtime` is where host sessions go, in parallel with the driver.
Task<Result<>> serve(RunConfig config, window::UiLink* ui, DriverHooks hooks,
                     asio::any_io_executor runtime,
                     std::shared_ptr<signaling::SignalingClient> client,
                     identity::DeviceIdentity loaded);

Task<Result<>> drive(RunConfig config, window::UiLink* ui, DriverHooks hooks,
                     asio::any_io_executor runtime) {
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

  // 2. Registration with the rendezvous server.
  auto registered =
      co_await signaling::connect_and_register(config.server, config.insecure, *loaded);
  if (!registered) {
    co_return std::unexpected(
        std::move(registered.error()).context("conectando con el servidor de encuentro"));
  }
  auto client = std::make_shared<signaling::SignalingClient>(std::move(*registered));
  auto connection = client->connection();
  auto result = co_await serve(config, ui, hooks, runtime, client, std::move(*loaded));
  // The signalling read still pending holds the client. Without the sharing role no session
  // needs the connection any more, so closing it ends that read and frees everything; a sharing
  // run leaves it to its sessions.
  if (!config.host) co_await connection->close();
  co_return result;
}

Task<Result<>> serve(RunConfig config, window::UiLink* ui, DriverHooks hooks,
                     asio::any_io_executor runtime,
                     std::shared_ptr<signaling::SignalingClient> client,
                     identity::DeviceIdentity loaded) {
  const bool window = ui != nullptr;
  WindowReport report(ui);
  auto& out = hooks.console.out;
  auto& err = hooks.console.err;
  auto executor = co_await asio::this_coro::executor;

  // 3. Announce.
  out(fill("registrado como {} (visto desde {})\n", client->id(), client->public_address()));

  // 4. Screen check: the source is closed again at once.
  if (config.host && !config.test_pattern) {
    auto source = hooks.open_source({.test_pattern = false, .display = config.display});
    if (source) {
      out(screen_ready_line((*source)->info()));
    } else {
      out(fill("AVISO: no se puede compartir la pantalla: {}\n", source.error().one_line()));
      out("      el equipo se registra igual, pero rechazará las conexiones\n");
    }
  }

  // 5. Session password, fixed for the run.
  const std::string password = config.password ? *config.password : generate_password();

  // 6. The window shows the ID and the password, whatever the run's role.
  report.update([&](ui::UiStateData& state) {
    state.device_id = client->id();
    state.password = password;
    state.status = "Listo para recibir conexiones";
    state.status_is_error = false;
  });

  // 7. Console announcement for the sharing role.
  if (config.host && !window) out(id_block(client->id(), password, config.no_control));

  // 8. The identity is shared read-only from here on; the window's commands come to the loop.
  auto shared_identity = std::make_shared<const identity::DeviceIdentity>(std::move(loaded));
  std::shared_ptr<window::CommandReceiver> commands;
  if (ui && ui->commands) {
    commands = std::make_shared<window::CommandReceiver>(std::move(*ui->commands));
    ui->commands.reset();
  }

  // 9. Requests of the command line; their answers come through the loop.
  if (config.lookup) {
    if (auto sent = co_await client->lookup(*config.lookup); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  if (config.connect) {
    if (auto sent = co_await client->request_connect(*config.connect); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }

  // 10 to 12. Deadline, heartbeat, and the loop's sources.
  const auto length = deadline_length(config, window);
  auto queue = std::make_shared<EventQueue>(executor);
  LoopGuard guard{queue, std::make_shared<asio::steady_timer>(executor),
                  std::make_shared<asio::steady_timer>(executor)};
  asio::co_spawn(executor, heartbeat_task(guard.heartbeat, queue, hooks.heartbeat_period),
                 asio::detached);
  asio::co_spawn(executor, deadline_task(guard.deadline, queue, Clock::now() + length),
                 asio::detached);
  asio::co_spawn(executor, reader_task(client, queue), asio::detached);
  if (commands) asio::co_spawn(executor, command_task(commands, queue), asio::detached);

  std::optional<std::string> pending_password;  // of the last Connect command
  std::optional<ViewerHandle> viewer;           // window mode: the session started last

  for (;;) {
    Event event = co_await queue->pop();

    if (std::holds_alternative<DeadlinePassed>(event)) {
      if (config.wait) out("tiempo de espera agotado\n");
      co_return Result<>{};
    }
    if (std::holds_alternative<Tick>(event)) {
      if (auto sent = co_await client->send_ping(); !sent) {
        co_return std::unexpected(std::move(sent.error()).context("enviando latido"));
      }
      continue;
    }

    if (auto* window_command = std::get_if<WindowCommand>(&event)) {
      if (!window_command->command) continue;  // the window is gone; the loop goes on
      if (auto* connect = std::get_if<window::Connect>(&*window_command->command)) {
        pending_password = connect->password;
        report.update([&](ui::UiStateData& state) {
          state.status = fill("Conectando con {}…", connect->id);
          state.status_is_error = false;
        });
        const std::string target = connect->id;
        if (auto sent = co_await client->request_connect(target); !sent) {
          co_return std::unexpected(std::move(sent.error()));
        }
      } else {
        if (viewer) {
          viewer->cancel();
          viewer.reset();
        }
        ui->shared.input->clear();
        ui->shared.frames->clear();
        report.update([](ui::UiStateData& state) {
          state.viewing = false;
          state.peer.clear();
          state.status = "Sesión terminada";
          state.status_is_error = false;
        });
      }
      continue;
    }

    auto& read = std::get<Result<protocol::Msg>>(event);
    if (!read) co_return std::unexpected(std::move(read.error()).context("leyendo del servidor"));
    protocol::Msg& msg = *read;

    if (msg.type == "pong") {
    } else if (msg.type == "error") {
      out(fill("error del servidor: {} ({})\n", text(msg.message), text(msg.code)));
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
              hooks.open_source({.test_pattern = config.test_pattern, .display = config.display});
          if (source) {
            screen = std::move(*source);
          } else {
            std::string reason = source.error().one_line();
            err(fill("no se pudo abrir la pantalla: {}\n", reason));
            screen = std::move(reason);
          }
          session::HostSessionHooks session_hooks;
          session_hooks.console = hooks.console;
          // Detached: the session lives until it ends by itself, with its own handles.
          asio::co_spawn(
              runtime,
              session::run_host_session(client->connection(), shared_identity, *msg.ticket,
                                        *msg.from_pubkey, text(msg.from_id), std::move(screen),
                                        password, !config.no_control, config.fps,
                                        config.max_width, config.quality,
                                        std::move(session_hooks)),
              asio::detached);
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
      std::optional<std::string> viewer_password = std::move(pending_password);
      pending_password.reset();
      if (!viewer_password) viewer_password = config.password;
      if (!viewer_password) {
        err("falta la contraseña del otro equipo\n");
        co_return Result<>{};
      }
      auto relay = co_await signaling::open_relay(client->connection(), *msg.ticket);
      if (!relay) {
        co_return std::unexpected(
            std::move(relay.error()).context("abriendo el túnel de medios"));
      }
      if (!window) {
        // The session runs inside the driver and its end ends the run.
        std::optional<session::ViewerWindow> links;
        if (hooks.console_viewer_links) links = hooks.console_viewer_links(runtime);
        co_return co_await session::run_viewer_session(
            std::move(*relay), shared_identity, *msg.to_pubkey, *msg.ticket, *viewer_password,
            config.view, config.frames, std::move(links), hooks.console);
      }

      // Window mode: the session is a task of its own, fed by a new input channel, and the loop
      // goes on.
      auto channel = session::make_input_channel(runtime);
      ui->shared.input->put(std::move(channel.sender));
      report.update([&peer](ui::UiStateData& state) {
        state.viewing = true;
        state.peer = fill("Conectado con {}", peer);
        state.status.clear();
        state.status_is_error = false;
      });
      session::ViewerWindow links;
      links.put_frame = [frames = ui->shared.frames](session::Picture picture) {
        frames->put(std::move(picture));
      };
      links.wake_new_frame = [proxy = ui->proxy] { return proxy(window::UiEvent::NewFrame); };
      links.input = std::move(channel.receiver);
      ViewerHandle handle{std::make_shared<std::atomic<bool>>(false), relay->shared_stream()};
      // The handle of an earlier session is dropped; that session goes on unobserved.
      viewer = handle;
      asio::co_spawn(
          runtime,
          windowed_viewer_session(
              session::run_viewer_session(std::move(*relay), shared_identity, *msg.to_pubkey,
                                          *msg.ticket, *viewer_password, config.view,
                                          config.frames, std::move(links), hooks.console),
              ui, handle.cancelled),
          asio::detached);
    } else {
      out(fill("mensaje inesperado: {}\n", msg.type));
    }

    if (!keeps_going(config, window)) co_return Result<>{};
  }
}

}  // namespace

Task<Result<>> run_driver(RunConfig config, window::UiLink* ui, DriverHooks hooks) {
  auto runtime = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(runtime);
  co_return co_await asio::co_spawn(
      strand, drive(std::move(config), ui, std::move(hooks), runtime), asio::use_awaitable);
}

}  // namespace kalondra::main
