// The driver in window mode: the program sharing its test pattern, and a window-mode viewing
// driver in this process, both through a rendezvous server on 127.0.0.1; the window is replaced by
// the test holding the shared objects and the command channel.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/scratch.h"
#include "loopback_server.h"
#include "main/driver.h"
#include "support/child_process.h"
#include "support/udp_relay.h"

namespace kalondra::main {
namespace {

using namespace std::chrono_literals;
using kalondra::testing::ScratchFolder;

// A driver on a runtime of its own, as a separate program would have. It is stopped as the
// program stops it when its window closes, and the runtime then runs out of work by itself.
class DriverThread {
 public:
  void start(RunConfig config, window::UiLink* link, DriverHooks hooks, int threads = 2) {
    driver_ = start_driver(io_.get_executor(), std::move(config), link, std::move(hooks));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DriverThread() { stop(); }
  // True when the driver ended within the wait, and the runtime with it.
  bool stop() {
    if (threads_.empty()) return true;
    driver_.stop();
    const bool ended = driver_.result.wait_for(30s) == std::future_status::ready;
    work_.reset();
    for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(100ms);
    const bool drained = io_.stopped();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    return ended && drained;
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  bool finished() { return driver_.result.wait_for(0s) == std::future_status::ready; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  DriverTask driver_;
  std::vector<std::thread> threads_;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines written by a driver, in order, readable while it runs.
struct Lines {
  std::mutex mutex;
  std::string text;
  session::Console console() {
    auto write = [this](std::string_view t) {
      std::lock_guard lock(mutex);
      text += t;
    };
    return {write, write};
  }
  std::string copy() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// The window's end of the shared objects, with the wake-ups it received.
class FakeWindow {
 public:
  explicit FakeWindow(const boost::asio::any_io_executor& executor) {
    auto channel = make_unbounded_channel<window::UiCommand>(executor);
    commands_ = std::move(channel.sender);
    link.shared = shared;
    link.commands = std::move(channel.receiver);
    link.proxy = [this](window::UiEvent event) {
      std::lock_guard lock(mutex_);
      (event == window::UiEvent::NewFrame ? new_frames_ : state_changes_) += 1;
      if (event == window::UiEvent::StateChanged) seen_.push_back(shared.state->copy());
      changed_.notify_all();
      return true;
    };
  }

  void send(window::UiCommand command) { ASSERT_TRUE(commands_.send(std::move(command))); }
  void close_commands() { commands_.close(); }

  // Waits (woken by the driver) until `holds` is true of the state, at most 30 seconds.
  bool wait_for(const std::function<bool(const ui::UiStateData&)>& holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return holds(shared.state->copy()); });
  }
  // Waits until some state the window was woken for, however briefly it lasted, satisfied
  // `holds`, at most 30 seconds.
  bool saw(const std::function<bool(const ui::UiStateData&)>& holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      for (const auto& state : seen_)
        if (holds(state)) return true;
      return false;
    });
  }
  bool wait_for_frame() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      std::lock_guard slot(shared.frames->mutex);
      return new_frames_ > 0 && shared.frames->image.has_value();
    });
  }

  window::Shared shared;
  window::UiLink link;

 private:
  window::CommandSender commands_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int new_frames_ = 0, state_changes_ = 0;
  std::vector<ui::UiStateData> seen_;
};

class WindowDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kalondra::testing::ChildProcess::start(
        {KALONDRA_PROGRAM, "--no-window", "--insecure", "--server", server_->address(),
         "--test-pattern", "--password", "ABC234", "--fps", "20", "--identity",
         (home_ / "host.json").string()},
        {}, (home_ / "host.err").string());
    ASSERT_TRUE(started);
    host_.emplace(std::move(*started));
    auto line = host_->read_until("  ID:", 60s);
    ASSERT_TRUE(line) << "the sharing program did not register";
    host_id_ = line->substr(line->find_last_of(' ') + 1);
  }

  // A window-mode viewing run: no role but the window's.
  void start_viewer(std::uint64_t frames = 0) {
    RunConfig viewer;
    viewer.identity = home_ / "viewer.json";
    viewer.frames = frames;
    start_window_run(std::move(viewer));
  }
  // A window-mode run of `config` through the test's server, in this process.
  void start_window_run(RunConfig config) {
    viewer_ = std::make_unique<DriverThread>();
    window_ = std::make_unique<FakeWindow>(viewer_->executor());
    config.server = server_->address();
    config.insecure = true;
    DriverHooks hooks;
    hooks.console = viewer_lines_.console();
    viewer_->start(std::move(config), &window_->link, hooks);
  }

  void TearDown() override {
    // The driver is stopped as the program stops it when its window closes: it ends its
    // sessions and closes its connection, and nothing of it is left on its runtime.
    // The window's command channel stays open: the stop must end the task that reads it.
    if (viewer_) {
      EXPECT_TRUE(viewer_->stop());
    }
    if (window_) {
      EXPECT_FALSE(window_->shared.input->send(input::Move{1, 2}));
    }
  }

  ScratchFolder home_;
  std::optional<LoopbackServer> server_{std::in_place};
  Lines viewer_lines_;
  std::optional<kalondra::testing::ChildProcess> host_;
  std::string host_id_;
  std::unique_ptr<DriverThread> viewer_;
  std::unique_ptr<FakeWindow> window_;
};

TEST_F(WindowDriverTest, ConnectShowsTheRemoteScreenAndDisconnectEndsIt) {
  start_viewer();
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return !s.device_id.empty() && s.password.size() == 6 &&
           s.status == "Listo para recibir conexiones" && !s.status_is_error;
  }));

  window_->send(window::Connect{host_id_, "ABC234"});
  ASSERT_TRUE(window_->wait_for([&](const ui::UiStateData& s) {
    return s.viewing && s.peer == "Conectado con " + host_id_ && s.status.empty();
  })) << viewer_lines_.copy();
  ASSERT_TRUE(window_->wait_for_frame()) << viewer_lines_.copy();
  // The bar shows the code that the sharing program prints.
  auto code_line = host_->read_until("código de verificación: ", 30s);
  ASSERT_TRUE(code_line);
  const std::string host_code = code_line->substr(code_line->find(": ") + 2, 7);
  EXPECT_EQ(window_->shared.state->copy().viewer_code, host_code);
  {
    std::lock_guard lock(window_->shared.frames->mutex);
    EXPECT_EQ(window_->shared.frames->image->width, 1280u);
    EXPECT_EQ(window_->shared.frames->image->rgb.size(), 1280u * 720 * 3);
  }
  EXPECT_TRUE(window_->shared.input->send(input::Move{1, 2}));  // the session reads input

  window_->send(window::Disconnect{});
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return !s.viewing && s.peer.empty() && s.viewer_code.empty() &&
           s.status == "Sesión terminada" && !s.status_is_error;
  }));
  EXPECT_FALSE(window_->shared.input->send(input::Move{1, 2}));
  {
    std::lock_guard lock(window_->shared.frames->mutex);
    EXPECT_FALSE(window_->shared.frames->image.has_value());
  }
  // The cancelled session does not report its own end afterwards, neither in the window nor on
  // the console.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window_->shared.state->copy().status, "Sesión terminada");
  EXPECT_EQ(viewer_lines_.copy().find("la sesión terminó"), std::string::npos)
      << viewer_lines_.copy();
  EXPECT_EQ(viewer_lines_.copy().find("fotogramas en"), std::string::npos) << viewer_lines_.copy();
  // Its stream was reset: the sharing program learns at once that its viewer is gone.
  bool host_saw_it = false;
  for (int i = 0; i < 300 && !host_saw_it; ++i) {
    host_saw_it = read_text(home_ / "host.err").find("la sesión con ") != std::string::npos;
    if (!host_saw_it) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(host_saw_it) << read_text(home_ / "host.err");

  // A wrong password: the status line says so in words, flagged; the console keeps the error.
  window_->send(window::Connect{host_id_, "ZZZ999"});
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return !s.viewing && s.status_is_error && s.status == "La contraseña no es la correcta";
  })) << window_->shared.state->copy().status;
  EXPECT_NE(viewer_lines_.copy().find(
                "la sesión falló: no se pudo entrar: el equipo rechazó la conexión: contraseña "
                "incorrecta\n"),
            std::string::npos)
      << viewer_lines_.copy();

  // The window closing its command channel does not end the driver.
  window_->close_commands();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(viewer_->finished());
}

TEST_F(WindowDriverTest, ASessionEndingByItselfSaysSo) {
  start_viewer(/*frames=*/2);
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) { return !s.device_id.empty(); }));
  // No such device: the server's refusal replaces "Conectando con …", flagged.
  window_->send(window::Connect{"000000000", "X"});
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return s.status_is_error && !s.status.empty() &&
           s.status.find("Conectando") == std::string::npos;
  })) << window_->shared.state->copy().status;
  window_->send(window::Connect{host_id_, "ABC234"});
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return !s.viewing && s.status == "La sesión terminó" && !s.status_is_error;
  })) << viewer_lines_.copy()
      << window_->shared.state->copy().status;
  EXPECT_FALSE(window_->shared.input->send(input::Move{1, 2}));
  EXPECT_NE(viewer_lines_.copy().find("2 fotogramas en"), std::string::npos);
}

TEST_F(WindowDriverTest, AHostThatGoesAwaySaysWhyTheSessionEnded) {
  start_viewer();
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) { return !s.device_id.empty(); }));
  window_->send(window::Connect{host_id_, "ABC234"});
  ASSERT_TRUE(window_->wait_for_frame()) << viewer_lines_.copy();
  // The sharing program is stopped as a user stops it: it ends its sessions and closes its
  // connection, so the viewer learns at once why its session ended.
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return !s.viewing && !s.status_is_error &&
           s.status == "La sesión terminó: el otro equipo cerró la sesión";
  })) << window_->shared.state->copy().status;
  // The transport's own words stay on the console.
  EXPECT_NE(viewer_lines_.copy().find("la sesión terminó: "), std::string::npos)
      << viewer_lines_.copy();
}

TEST_F(WindowDriverTest, TheHostsWindowShowsWhoIsWatchingWithTheCode) {
  RunConfig sharing;
  sharing.identity = home_ / "window-host.json";
  sharing.host = true;
  sharing.test_pattern = true;
  sharing.password = "WIN234";
  start_window_run(std::move(sharing));
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) { return !s.device_id.empty(); }));
  const std::string id = window_->shared.state->copy().device_id;
  EXPECT_EQ(window_->shared.state->copy().password_warning, "");

  auto watching = kalondra::testing::ChildProcess::start(
      {KALONDRA_PROGRAM, "--no-window", "--insecure", "--server", server_->address(), "--identity",
       (home_ / "watcher.json").string(), "--connect", id, "--password", "WIN234", "--frames",
       "20"},
      {}, (home_ / "watcher.err").string());
  ASSERT_TRUE(watching);
  auto registered = watching->read_until("registrado como ", 60s);
  ASSERT_TRUE(registered);
  const std::string watcher_id = registered->substr(16, registered->find(" (") - 16);
  auto code_line = watching->read_until("código de verificación: ", 60s);
  ASSERT_TRUE(code_line) << read_text(home_ / "watcher.err");
  const std::string code = code_line->substr(code_line->find(": ") + 2, 7);
  EXPECT_TRUE(window_->saw([&](const ui::UiStateData& s) {
    if (s.host_sessions.size() != 1) return false;
    const ui::Watcher& w = s.host_sessions.begin()->second;
    return w.viewer == watcher_id && w.code == code && w.since.size() == 5;
  })) << viewer_lines_.copy();
  EXPECT_EQ(watching->wait(60s), 0);
  // Ended by itself: the panel goes, and the status line says why in words.
  EXPECT_TRUE(window_->wait_for([&](const ui::UiStateData& s) {
    return s.host_sessions.empty() &&
           s.status == "La sesión con " + watcher_id + " terminó: el otro equipo cerró la sesión" &&
           !s.status_is_error;
  })) << window_->shared.state->copy().status;
}

// "Dejar de compartir": the session ends at once, the viewer learns it, and both the window and
// the console say so.
TEST_F(WindowDriverTest, StoppingSharingEndsTheSessionAtOnce) {
  RunConfig sharing;
  sharing.identity = home_ / "window-host.json";
  sharing.host = true;
  sharing.test_pattern = true;
  sharing.password = "Win234";  // one the window's form cannot type: said in the first card
  start_window_run(std::move(sharing));
  ASSERT_TRUE(window_->wait_for([](const ui::UiStateData& s) { return !s.device_id.empty(); }));
  const ui::UiStateData ready = window_->shared.state->copy();
  EXPECT_EQ(ready.password_warning, "La ventana no deja escribir esta contraseña");
  EXPECT_NE(viewer_lines_.copy().find("AVISO: la contraseña tiene minúsculas"), std::string::npos)
      << viewer_lines_.copy();

  // A viewer that stays until the host ends the session.
  auto watching = kalondra::testing::ChildProcess::start(
      {KALONDRA_PROGRAM, "--no-window", "--insecure", "--server", server_->address(), "--identity",
       (home_ / "watcher.json").string(), "--connect", ready.device_id, "--password", "Win234"},
      {}, (home_ / "watcher.err").string());
  ASSERT_TRUE(watching);
  auto registered = watching->read_until("registrado como ", 60s);
  ASSERT_TRUE(registered);
  const std::string watcher_id = registered->substr(16, registered->find(" (") - 16);
  ASSERT_TRUE(watching->read_until("primer fotograma", 60s)) << read_text(home_ / "watcher.err");
  ASSERT_TRUE(
      window_->wait_for([](const ui::UiStateData& s) { return s.host_sessions.size() == 1; }));
  const ui::Watcher shown = window_->shared.state->copy().host_sessions.begin()->second;
  // Control is allowed, but applied only where input can be injected (not without a display).
  EXPECT_NE(
      viewer_lines_.copy().find("sesión con " + watcher_id + " desde las " + shown.since +
                                (shown.may_control ? " (puede controlar)\n" : " (solo mira)\n")),
      std::string::npos)
      << viewer_lines_.copy();

  window_->send(window::StopSharing{});
  // The viewer's stream ends: it prints why and its statistics, and exits by itself.
  ASSERT_TRUE(watching->read_until("la sesión terminó: ", 30s)) << read_text(home_ / "watcher.err");
  EXPECT_EQ(watching->wait(30s), 0);
  EXPECT_TRUE(window_->wait_for([](const ui::UiStateData& s) {
    return s.host_sessions.empty() && s.status == "Dejaste de compartir la pantalla" &&
           !s.status_is_error;
  })) << window_->shared.state->copy().status;
  const std::string lines = viewer_lines_.copy();
  EXPECT_NE(lines.find("sesión con " + watcher_id + " terminada a las "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" (dejaste de compartir la pantalla)\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("falló"), std::string::npos) << lines;

  // Sharing goes on for whoever comes next.
  auto next = kalondra::testing::ChildProcess::start(
      {KALONDRA_PROGRAM, "--no-window", "--insecure", "--server", server_->address(), "--identity",
       (home_ / "watcher.json").string(), "--connect", ready.device_id, "--password", "Win234",
       "--frames", "2"},
      {}, (home_ / "next.err").string());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->wait(60s), 0) << read_text(home_ / "next.err");
}

// A window-mode run whose server goes away: one "Error:" line, the status line says so and counts
// down, the Connect button answers, and once a server answers again on the same address the home
// screen comes back with the same ID and password.
TEST(WindowDriverRetry, RegistersAgainWhenTheServerComesBack) {
  ScratchFolder home;
  const std::string db = (home / "registry.db").string();
  auto server = std::make_optional<LoopbackServer>("127.0.0.1:0", db);
  const std::string address = server->address();
  // The server comes back as itself: with the certificate the viewer remembered.
  const quic::SelfSigned certificate = server->certificate();

  Lines lines;
  DriverThread viewer;
  FakeWindow window(viewer.executor());
  RunConfig config;
  config.server = address;
  config.insecure = true;
  config.identity = home / "viewer.json";
  DriverHooks hooks;
  hooks.console = lines.console();
  viewer.start(config, &window.link, hooks);
  struct StopFirst {  // the driver ends before the window's objects go, however the test ends
    DriverThread& driver;
    ~StopFirst() { driver.stop(); }
  } stop_first{viewer};
  ASSERT_TRUE(window.wait_for([](const ui::UiStateData& s) {
    return s.status == "Listo para recibir conexiones" && !s.device_id.empty();
  }));
  const auto before = window.shared.state->copy();

  server.reset();
  ASSERT_TRUE(window.saw([](const ui::UiStateData& s) {
    return s.status_is_error && s.status == "Sin conexión con el servidor; reintentando en 1 s";
  })) << window.shared.state->copy().status;
  window.send(window::Connect{"123456789", "X"});
  ASSERT_TRUE(window.wait_for([](const ui::UiStateData& s) {
    return s.status_is_error && s.status.starts_with("Sin conexión con el servidor; reintentando");
  }));

  server.emplace(address, db, certificate);
  ASSERT_EQ(server->address(), address);
  ASSERT_TRUE(window.wait_for([&](const ui::UiStateData& s) {
    return s.status == "Listo para recibir conexiones" && !s.status_is_error;
  })) << window.shared.state->copy().status
      << lines.copy();
  const auto after = window.shared.state->copy();
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.password, before.password);

  const std::string text = lines.copy();
  const auto first = text.find("Error: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Error: ", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("leyendo del servidor"), std::string::npos) << text;
  window.close_commands();
  EXPECT_TRUE(viewer.stop());
}

// The port of a "127.0.0.1:port" address, as an endpoint.
boost::asio::ip::udp::endpoint loopback_endpoint(const std::string& address) {
  return {boost::asio::ip::make_address("127.0.0.1"),
          static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)))};
}

// A server that stops answering is shown within seconds, while the registration is kept, and
// the earlier status comes back once it answers again. A server that restarted without a word
// ends the old connection at its first packet (a stateless reset), and the driver registers
// again with the same ID.
TEST(WindowDriverLiveness, SilentServerIsShownAndARestartedOneIsJoinedAgain) {
  ScratchFolder home;
  const std::string db = (home / "registry.db").string();
  auto server = std::make_optional<LoopbackServer>("127.0.0.1:0", db);
  const quic::SelfSigned certificate = server->certificate();

  boost::asio::io_context relay_io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  work.emplace(boost::asio::make_work_guard(relay_io));
  std::thread relay_thread([&] { relay_io.run(); });
  auto relay = std::make_shared<testing::UdpRelay>(relay_io, loopback_endpoint(server->address()));
  relay->start();
  struct RelayEnd {  // after the driver (declared before it), however the test ends
    std::shared_ptr<testing::UdpRelay> relay;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>& work;
    std::thread& thread;
    ~RelayEnd() {
      relay->close();
      work.reset();
      thread.join();
    }
  } relay_end{relay, work, relay_thread};

  Lines lines;
  DriverThread host;
  FakeWindow window(host.executor());
  RunConfig config;
  config.server = "127.0.0.1:" + std::to_string(relay->endpoint().port());
  config.insecure = true;
  config.identity = home / "host.json";
  DriverHooks hooks;
  hooks.console = lines.console();
  hooks.heartbeat_period = 500ms;  // something is always on its way to the server
  host.start(config, &window.link, hooks);
  struct StopFirst {
    DriverThread& driver;
    ~StopFirst() { driver.stop(); }
  } stop_first{host};
  const auto ready = [](const ui::UiStateData& s) {
    return s.status == "Listo para recibir conexiones" && !s.status_is_error;
  };
  ASSERT_TRUE(window.wait_for(ready));
  const auto before = window.shared.state->copy();

  relay->cut(true);
  ASSERT_TRUE(window.wait_for([](const ui::UiStateData& s) {
    return s.status_is_error &&
           s.status == "El servidor no responde; esperando a que vuelva la red…";
  })) << window.shared.state->copy().status;
  relay->cut(false);
  ASSERT_TRUE(window.wait_for(ready)) << window.shared.state->copy().status;
  std::string text = lines.copy();
  EXPECT_NE(text.find("AVISO: el servidor no responde; se mantiene la conexión por si vuelve la "
                      "red\nel servidor responde de nuevo\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Error: "), std::string::npos) << text;

  relay->cut(true);
  server.reset();
  server.emplace("127.0.0.1:0", db, certificate);
  relay->move_to(loopback_endpoint(server->address()));
  relay->cut(false);
  ASSERT_TRUE(window.saw([](const ui::UiStateData& s) {
    return s.status_is_error && s.status.starts_with("Sin conexión con el servidor");
  })) << window.shared.state->copy().status;
  ASSERT_TRUE(window.wait_for(ready)) << window.shared.state->copy().status << lines.copy();
  EXPECT_EQ(window.shared.state->copy().device_id, before.device_id);
  text = lines.copy();
  EXPECT_NE(text.find("ya no conoce esta conexión"), std::string::npos) << text;
  window.close_commands();
  EXPECT_TRUE(host.stop());
}

}  // namespace
}  // namespace kalondra::main
