#pragma once
// One host session: serves one viewer. Opens the media stream through the rendezvous server,
// agrees the encrypted channel as the callee, checks the password, then either refuses the
// viewer (the screen could not be opened) or streams the screen and, when control is allowed,
// applies the viewer's input. Reports its own failure on the error stream; returns nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "access/access.h"
#include "base/byte_stream.h"
#include "base/error.h"
#include "capture/frame_source.h"
#include "clipboard/clipboard.h"
#include "identity/identity.h"
#include "input/injector.h"
#include "protocol/msg_stream.h"
#include "session/console.h"
#include "session/session_words.h"
#include "session/settings.h"

namespace kalondra::quic {
class Connection;
}

namespace kalondra::session {

using InjectorFactory =
    std::function<Result<std::unique_ptr<input::Injector>>(const capture::DisplayInfo&)>;
using ClipboardFactory = std::function<Result<std::unique_ptr<clipboard::SystemClipboard>>(
    clipboard::SystemClipboard::OnChange)>;

// A streaming session as the host's window shows it.
struct HostSessionView {
  std::string viewer;        // the viewer's ID as the server announced it
  std::string since;         // "14:03", when it started streaming
  bool may_control = false;  // the viewer's input is applied
  std::string code;          // the verification code
};

// Ends one host session from outside it, at once: its stream is reset (the viewer learns at
// once) and its task is to be cancelled by whoever started it. Thread-safe.
class StopSwitch {
 public:
  // The session's stream, once open; reset at once when the switch was already thrown.
  void attach(ByteStreamPtr stream);
  void stop();
  bool stopped() const;
  // The session has ended: the switch has nothing left to stop.
  void ended();
  bool has_ended() const;

 private:
  mutable std::mutex mutex_;
  ByteStreamPtr stream_;
  bool stopped_ = false;
  bool ended_ = false;
};

// What the program takes from the system, replaceable in tests.
struct HostSessionHooks {
  Console console = system_console();
  InjectorFactory make_injector = input::make_injector;
  std::chrono::steady_clock::duration access_limit = access::kPasswordWait;
  // Shared by every session of one run: wrong passwords slow down the next answers.
  std::shared_ptr<access::PasswordThrottle> throttle;
  // The host's window: called once the session streams, and once more when that session has
  // ended, with the reason in words. Empty: no window.
  std::function<void(const HostSessionView& view)> show_session;
  std::function<void(SessionEnd end)> end_session;
  // How the host's user ends this session at once; null: only by itself.
  std::shared_ptr<StopSwitch> stop;
  // The time of day the start and end lines show.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The system's clipboard, for a session that shares it with the viewer (feature `clipboard`).
  ClipboardFactory open_clipboard = [](clipboard::SystemClipboard::OnChange on_change) {
    return clipboard::SystemClipboard::open(std::move(on_change));
  };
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
