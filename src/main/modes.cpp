#include "main/modes.h"

#include <algorithm>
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
#include "platform/platform.h"

namespace kalondra::main {

Result<> run(const RunConfig& config) {
  if (config.preview_ui) return preview_mode(*config.preview_ui);
  if (config.displays) return list_display_mode();
  return start_network_mode(config);
}

Result<> preview_mode(const std::filesystem::path&) {
  return fail("la vista previa de la interfaz no está disponible todavía en esta versión");
}

Result<> list_display_mode(const std::function<void(std::string_view)>& out) {
  // An enumeration failure is one of the listing's lines, not an error of the mode.
  for (const auto& line : capture::display_listing(capture::list_displays())) out(line);
  return {};
}

Result<> list_display_mode() {
  return list_display_mode([](std::string_view text) { platform::write_stdout(text); });
}

Result<> start_network_mode(const RunConfig& config, DriverHooks hooks) {
  // The runtime: one worker thread per processor, kept busy until the driver is done.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(workers));
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  auto stop_runtime = [&] {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    stop_runtime();
    return std::unexpected(Error(e.what()).context("arrancando el motor de tareas"));
  }

  if (!config.no_window) {
    stop_runtime();
    return std::unexpected(
        Error("la ventana no está disponible todavía en esta versión; usa --no-window")
            .context("creando la ventana"));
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
