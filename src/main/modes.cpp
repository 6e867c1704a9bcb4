#include "main/modes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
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
  if (text == nullptr || *text == '\0') return 1.0f;
  char* end = nullptr;
  const float value = std::strtof(text, &end);
  if (end == text || *end != '\0' || std::isnan(value)) return 1.0f;
  return value;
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
  ui::draw_home_screen(canvas, *font, state, id_field, password_field, ui::Focus::Password,
                       scale, connect_button);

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
  const std::string_view jpeg(reinterpret_cast<const char*>(record->data()) + media::kFrameHeaderSize,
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

// The window on this thread, the driver on the runtime; they meet only through the shared objects.
// `stop_runtime` stops the runtime and waits for its threads.
Result<> run_window_mode(const RunConfig& config, DriverHooks hooks, boost::asio::io_context& io,
                         const std::function<void()>& stop_runtime) {
  auto loop = window::EventLoop::create();
  if (!loop) return std::unexpected(std::move(loop.error()).context("creando la ventana"));

  auto err = [](std::string_view text) { platform::write_stderr(text); };
  auto commands = make_unbounded_channel<window::UiCommand>(io.get_executor());
  window::Shared shared;
  auto link = std::make_shared<window::UiLink>();
  link->proxy = (*loop)->proxy();
  link->shared = shared;
  link->commands = std::move(commands.receiver);

  // When the driver ends, an error is printed and the runtime shut down; the window stays.
  boost::asio::co_spawn(io, run_driver(config, link.get(), std::move(hooks)),
                        [&io, link, err](std::exception_ptr thrown, Result<> result) {
                          if (thrown) result = fail("fallo interno del controlador");
                          if (!result) err(fill("Error: {}\n", result.error().one_line()));
                          io.stop();
                        });

  const int code = (*loop)->run("Kalondra", ui::load_font(),
                                window::WindowLinks{shared, std::move(commands.sender)}, err);
  // The window is closed: the driver is not waited for. Once no runtime thread can hand the slot a
  // new one, the input channel's sending end goes, while the runtime it rings still exists.
  stop_runtime();
  shared.input->clear();
  if (code != 0) {
    return std::unexpected(Error(fill("el bucle terminó con el código {}", code))
                               .context("en el bucle de la ventana"));
  }
  return {};
}

}  // namespace

Result<> start_network_mode(const RunConfig& config, DriverHooks hooks) {
  // The runtime: one worker thread per processor, kept busy until the driver is done.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(workers));
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  auto stop_runtime = [&] {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  };
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    stop_runtime();
    return std::unexpected(Error(e.what()).context("arrancando el motor de tareas"));
  }

  if (!config.no_window) {
    Result<> result = run_window_mode(config, std::move(hooks), io, stop_runtime);
    stop_runtime();
    return result;
  }

  // Without a window the calling thread waits for the driver to finish.
  auto done = boost::asio::co_spawn(io, run_driver(config, nullptr, std::move(hooks)),
                                    boost::asio::use_future);
  Result<> result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = fail(fill("fallo interno: {}", e.what()));
  }
  stop_runtime();
  return result;
}

}  // namespace kalondra::main
