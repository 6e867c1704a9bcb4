#include "main/modes.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fill.h"
#include "capture/displays.h"
#include "main/driver.h"
#include "media/encoder.h"
#include "media/records.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "ui/font.h"
#include "ui/screens.h"
#include "window/window.h"

namespace kalondra::main {

Result<> run(const RunConfig& config) {
  if (config.preview_ui) return preview_mode(*config.preview_ui);
  if (config.displays) return list_display_mode();
  return start_network_mode(config);
}

float preview_scale(const char* text) {
  // A plain decimal number: an optional sign, digits with at most one point among or around
  // them, nothing else (no blanks, exponents, hexadecimal, "inf" or "nan").
  if (text == nullptr) return 1.0f;
  const std::string_view view(text);
  std::size_t i = (!view.empty() && (view[0] == '+' || view[0] == '-')) ? 1 : 0;
  bool digits = false, point = false;
  for (; i < view.size(); ++i) {
    if (view[i] >= '0' && view[i] <= '9') {
      digits = true;
    } else if (view[i] == '.' && !point) {
      point = true;
    } else {
      return 1.0f;
    }
  }
  if (!digits) return 1.0f;
  const float value = std::strtof(text, nullptr);
  return std::isfinite(value) ? value : 1.0f;
}

std::uint32_t preview_side(float logical, float scale) {
  const float v = logical * scale;
  if (!(v > 0)) return 0;  // negative or not a number
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

Result<> preview_mode(const std::filesystem::path& path) {
  return preview_mode(path, preview_scale(std::getenv("PREVIEW_ESCALA")),
                      [](std::string_view text) { platform::write_stdout(text); });
}

Result<> preview_mode(const std::filesystem::path& path, float scale,
                      const std::function<void(std::string_view)>& out) {
  const std::uint32_t width = preview_side(760, scale), height = preview_side(660, scale);
  // A frame record cannot describe a side above 65535: the encoder would refuse it with these
  // words, after a canvas of many gigabytes had been drawn.
  if (width > 65535) return fail("pantalla más ancha de lo que admite el formato");
  if (height > 65535) return fail("pantalla más alta de lo que admite el formato");

  std::vector<std::uint32_t> pixels;
  try {
    pixels.assign(std::size_t{width} * height, 0);
  } catch (const std::bad_alloc&) {
    return fail(fill("sin memoria para una vista previa de {}x{}", width, height));
  }
  ui::Canvas canvas{pixels, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  ui::UiState state;
  state.data.device_id = "215194422";
  state.data.password = "K7QX2M";
  state.data.status = "Listo para recibir conexiones";
  ui::TextField id_field;
  id_field.text = "767004948";
  id_field.max_chars = 12;
  id_field.digits_only = true;
  ui::TextField password_field;
  password_field.max_chars = 16;
  ui::Rect connect_button;
  auto font = ui::load_font();
  ui::draw_home_screen(canvas, *font, state, id_field, password_field, ui::Focus::Password, scale,
                       connect_button);

  capture::RawFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = std::size_t{width} * 4;
  frame.pixels.resize(frame.stride * height);
  std::uint8_t* p = frame.pixels.data();
  for (std::uint32_t pixel : pixels) {
    *p++ = static_cast<std::uint8_t>(pixel);        // blue
    *p++ = static_cast<std::uint8_t>(pixel >> 8);   // green
    *p++ = static_cast<std::uint8_t>(pixel >> 16);  // red
    *p++ = 255;
  }
  pixels = {};
  auto record = media::encode_frame(frame, 92, 0);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string_view jpeg(
      reinterpret_cast<const char*>(record->data()) + media::kFrameHeaderSize,
      record->size() - media::kFrameHeaderSize);
  if (auto written = platform::write_file(path, jpeg); !written) return written;
  out(fill("interfaz dibujada en {}\n", platform::path_text(path)));
  return {};
}

Result<> list_display_mode(const std::function<void(std::string_view)>& out) {
  // An enumeration failure is one of the listing's lines, not an error of the mode.
  for (const auto& line : capture::display_listing(capture::list_displays())) out(line);
  return {};
}

Result<> list_display_mode() {
  return list_display_mode([](std::string_view text) { platform::write_stdout(text); });
}

namespace {

// The runtime: one worker thread per processor. It ends when nothing is left to run, which is
// once the driver has returned (it waits for every session it started and closes its
// connection) and the last operations of its streams have completed.
class Runtime {
 public:
  Runtime() : io_(static_cast<int>(workers())), work_(boost::asio::make_work_guard(io_)) {}
  ~Runtime() { finish(); }

  Result<> start() {
    try {
      for (unsigned i = 0; i < workers(); ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Error(e.what()).context("arrancando el motor de tareas"));
    }
    return {};
  }

  boost::asio::io_context& io() { return io_; }

  // Lets the runtime run out of work, then joins its threads. What still runs after `grace` (a
  // fault: nothing should) is stopped where it stands.
  void finish(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    work_.reset();
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!io_.stopped() && !threads_.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  static unsigned workers() { return std::max(1u, std::thread::hardware_concurrency()); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// How long a stopped driver may take to end its sessions and close its connection (which waits
// at most a few seconds for the server's acknowledgements).
constexpr auto kDriverWindDown = std::chrono::seconds(20);

// The result of a driver asked to stop; a driver that does not end in time is reported.
Result<> stopped_result(DriverTask& driver) {
  driver.stop();
  if (driver.result.wait_for(kDriverWindDown) != std::future_status::ready) {
    return fail("el controlador de red no terminó a tiempo");
  }
  return driver.result.get();
}

// The window on this thread, the driver on the runtime; they meet only through the shared objects.
Result<> run_window_mode(const RunConfig& config, DriverHooks hooks, Runtime& runtime) {
  auto loop = window::EventLoop::create();
  if (!loop) return std::unexpected(std::move(loop.error()).context("creando la ventana"));
  // The window library has set up its own handling of Ctrl-C and SIGTERM (a close request):
  // one held back since the start reaches it now.
  platform::accept_stop_signals();

  auto err = [](std::string_view text) { platform::write_stderr(text); };
  auto& io = runtime.io();
  auto commands = make_unbounded_channel<window::UiCommand>(io.get_executor());
  window::Shared shared;
  auto link = std::make_shared<window::UiLink>();
  link->proxy = (*loop)->proxy();
  link->shared = shared;
  link->commands = std::move(commands.receiver);

  // The driver reports its own failures on the error stream; the window stays.
  DriverTask driver = start_driver(io.get_executor(), config, link.get(), std::move(hooks));

  const int code = (*loop)->run("Kalondra", ui::load_font(),
                                window::WindowLinks{shared, std::move(commands.sender)}, err);
  // The window is closed: the driver ends its sessions and closes its connection, then the
  // runtime runs out of work.
  (void)stopped_result(driver);
  runtime.finish();
  if (code != 0) {
    return std::unexpected(Error(fill("el bucle terminó con el código {}", code))
                               .context("en el bucle de la ventana"));
  }
  return {};
}

// Without a window the calling thread waits for the driver. Ctrl-C and SIGTERM stop it as the end
// of a run does: sessions ended, connection closed, success.
Result<> run_console_mode(const RunConfig& config, DriverHooks hooks, Runtime& runtime) {
  auto& io = runtime.io();
  DriverTask driver = start_driver(io.get_executor(), config, nullptr, std::move(hooks));
  auto signals_strand = boost::asio::make_strand(io);
  boost::asio::signal_set signals(signals_strand, SIGINT, SIGTERM);
  signals.async_wait([stop = driver.stop](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  // One held back since the start of the process is delivered now.
  platform::accept_stop_signals();
  Result<> result;
  try {
    result = driver.result.get();
  } catch (const std::exception& e) {
    result = fail(fill("fallo interno: {}", e.what()));
  }
  boost::asio::post(signals_strand, [&signals] { signals.cancel(); });
  runtime.finish();
  return result;
}

}  // namespace

Result<> start_network_mode(const RunConfig& config, DriverHooks hooks) {
  Runtime runtime;
  if (auto started = runtime.start(); !started) return started;
  if (!config.no_window) return run_window_mode(config, std::move(hooks), runtime);
  return run_console_mode(config, std::move(hooks), runtime);
}

}  // namespace kalondra::main
