#pragma once
// The network driver: the one task every network run goes through. It loads the identity, reaches
// the rendezvous server and serves the run's event loop.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "capture/displays.h"
#include "capture/frame_source.h"
#include "main/run_config.h"
#include "session/console.h"
#include "session/viewer_session.h"
#include "window/link.h"

namespace kalondra::main {

// What the driver takes from the system, replaceable in tests.
struct DriverHooks {
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(20);
  session::Console console = session::system_console();
  // Opens the screen for the start-up check and for each host session.
  std::function<Result<std::unique_ptr<capture::FrameSource>>(const capture::SourceOptions&)>
      open_source = capture::open_source;
  // Lists the monitors a viewer of the image control may switch between.
  std::function<Result<std::vector<capture::DisplayInfo>>()> list_displays = capture::list_displays;
  // Without a window: the links a viewer session gets in place of the window's (pictures out,
  // input in), made with the runtime's executor. Unset in the program, where a console viewer
  // decodes and drops its pictures.
  std::function<std::optional<session::ViewerWindow>(const boost::asio::any_io_executor&)>
      console_viewer_links;
};

// `ui` is null without a window; with one, it must outlive the driver. The driver returns only
// once every session it started has ended and its connection to the server is closed. Cancelled
// (terminal cancellation through the caller's slot), it ends its sessions without their reports,
// closes its connection and returns success.
Task<Result<>> run_driver(RunConfig config, window::UiLink* ui = nullptr, DriverHooks hooks = {});

// The driver started as a task of `runtime`, which any thread can ask to stop (see run_driver).
struct DriverTask {
  std::future<Result<>> result;
  std::function<void()> stop;
};
DriverTask start_driver(boost::asio::any_io_executor runtime, RunConfig config,
                        window::UiLink* ui = nullptr, DriverHooks hooks = {});

using Seconds = std::chrono::duration<std::uint64_t>;

// How long the loop may run: a year for sharing or window runs, else --wait or 10 seconds.
Seconds deadline_length(const RunConfig& config, bool window);

// The deadline of a loop started at `start`: the clock's end (no deadline) when `length` reaches
// past it.
std::chrono::steady_clock::time_point deadline_at(std::chrono::steady_clock::time_point start,
                                                  Seconds length);

// The wait before registering again after `failures` failed registrations in a row (0 after a
// registration that held): 1, 2, 4 … seconds, at most a minute.
std::chrono::seconds retry_delay(unsigned failures);

// Whether the loop goes on after a handled message (a console run that only looks up or
// connects ends after its first answer).
bool keeps_going(const RunConfig& config, bool window);

// The window's status line once a viewer session ended by itself: the usual ends in words a
// user understands, never the transport's own text; `is_error` says whether it is shown as an
// error.
std::string viewer_end_status(const Result<session::ViewerEnd>& result, bool& is_error);

// "pantalla 1 — 1920x1080 (principal) · captura lista\n".
std::string screen_ready_line(const capture::DisplayInfo& display);

// The console block that tells the user what to hand to the viewer, from the empty line before
// the ID to "esperando conexiones …".
std::string id_block(const std::string& id, const std::string& password, bool no_control);

}  // namespace kalondra::main
