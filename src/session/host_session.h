#pragma once
// One host session: serves one viewer. Opens the media stream through the rendezvous server,
// agrees the encrypted channel as the callee, checks the password, then either refuses the
// viewer (the screen could not be opened) or streams the screen and, when control is allowed,
// applies the viewer's input. Reports its own failure on the error stream; returns nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "access/access.h"
#include "base/byte_stream.h"
#include "base/error.h"
#include "capture/frame_source.h"
#include "identity/identity.h"
#include "input/injector.h"
#include "protocol/msg_stream.h"
#include "session/console.h"
#include "session/settings.h"

namespace kalondra::quic {
class Connection;
}

namespace kalondra::session {

using InjectorFactory =
    std::function<Result<std::unique_ptr<input::Injector>>(const capture::DisplayInfo&)>;

// What the program takes from the system, replaceable in tests.
struct HostSessionHooks {
  Console console = system_console();
  InjectorFactory make_injector = input::make_injector;
  std::chrono::steady_clock::duration access_limit = access::kPasswordWait;
  // Shared by every session of one run: wrong passwords slow down the next answers.
  std::shared_ptr<access::PasswordThrottle> throttle;
  // The host's window: called with the viewer's ID and the verification code once the session
  // streams, and with an empty code when it has ended. Empty: no window.
  std::function<void(const std::string& viewer, const std::string& code)> show_session;
  // With the image control agreed: a viewer's change within this long of its last one is ignored.
  std::chrono::steady_clock::duration image_change_gap = std::chrono::milliseconds(500);
};

// " (enviando a {} de ancho)" when the display is wider than a non-zero `max_width`.
std::string width_suffix(std::uint32_t display_width, std::uint32_t max_width);

// The start line, line feed included.
std::string sharing_line(const capture::DisplayInfo& display, std::uint32_t fps,
                         std::uint32_t max_width);

Task<void> run_host_session(std::shared_ptr<quic::Connection> connection, HostSettings settings,
                            HostSessionHooks hooks = {});

// Everything after the media stream is open.
Task<void> serve_host_session(protocol::MsgStream stream, HostSettings settings,
                              HostSessionHooks hooks = {});

}  // namespace kalondra::session
