// Remote control end to end: a real sharing program on a private X server, a real rendezvous
// server, and a viewer driver in this process whose input links stand in for the window's. The
// viewer's events must come out of the X server as pointer moves, buttons and keys.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/xvfb.h"
#include "main/modes.h"
#include "session/input_channel.h"
#include "stage.h"
#include "x_state.h"

namespace kalondra {
namespace {

using namespace std::chrono_literals;
using testing::key_is_down;
using testing::pointer_state;

// What the test thread and the viewer's links share.
struct ViewerSide {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<session::InputSender> input;
  std::uint64_t frames = 0;
  bool window_closed = false;  // the next frame ends the session as a closed window would
};

// Polls the X server until `holds` is true or ten seconds pass.
bool eventually(const std::function<bool()>& holds) {
  return testing::eventually(holds, 10s, 20ms);
}

TEST(RemoteControlTest, ViewerInputMovesTheHostsPointerAndPressesItsKeys) {
  auto xvfb = testing::Xvfb::start("1280x720x24");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  const std::string x = xvfb->name();

  testing::Stage stage("control");
  ASSERT_TRUE(stage.start_server()) << "the server did not start";
  const std::string password = "clave-de-prueba";
  ASSERT_TRUE(stage.start_host({"--password", password}, {{"DISPLAY", x}}))
      << "the host did not register";
  const std::string address = stage.address(), host_id = stage.host_id();
  const std::filesystem::path dir = stage.dir();

  auto side = std::make_shared<ViewerSide>();
  main::DriverHooks hooks;
  hooks.console_viewer_links = [side](const boost::asio::any_io_executor& executor) {
    auto channel = session::make_input_channel(executor);
    {
      std::lock_guard lock(side->mutex);
      side->input = std::move(channel.sender);
    }
    session::ViewerWindow links;
    links.put_frame = [side](session::Picture) {
      std::lock_guard lock(side->mutex);
      ++side->frames;
      side->changed.notify_all();
    };
    links.wake_new_frame = [side] {
      std::lock_guard lock(side->mutex);
      return !side->window_closed;
    };
    links.input = std::move(channel.receiver);
    return std::optional(std::move(links));
  };
  main::RunConfig config;
  config.server = address;
  config.insecure = true;
  config.connect = host_id;
  config.password = password;
  config.no_window = true;
  config.identity = dir / "viewer.json";
  std::optional<Result<>> viewer_result;
  std::thread viewer([&] { viewer_result = main::start_network_mode(config, hooks); });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{viewer};

  {
    std::unique_lock lock(side->mutex);
    ASSERT_TRUE(side->changed.wait_for(lock, 60s, [&] { return side->frames > 0; }))
        << "no frame reached the viewer";
  }
  auto send = [&](input::InputEvent event) {
    std::lock_guard lock(side->mutex);
    ASSERT_TRUE(side->input && side->input->send(event));
  };

  // The pointer: the image's far corner and a point inside it, as pixels of 1280 x 720.
  send(input::Move{65535, 65535});
  EXPECT_TRUE(eventually([&] { return pointer_state(x).x == 1279 && pointer_state(x).y == 719; }));
  send(input::Move{32768, 16384});
  EXPECT_TRUE(eventually([&] { return pointer_state(x).x == 640 && pointer_state(x).y == 180; }))
      << pointer_state(x).x << "," << pointer_state(x).y;

  // Buttons, each down and up again: left, right, middle.
  for (std::uint8_t button = 0; button < 3; ++button) {
    send(input::Button{button, true});
    EXPECT_TRUE(eventually([&] { return pointer_state(x).buttons[button]; })) << int{button};
    send(input::Button{button, false});
    EXPECT_TRUE(eventually([&] { return !pointer_state(x).buttons[button]; })) << int{button};
  }

  // Keys: one of the key table, a plain letter, and a character the keyboard map lacks (the
  // injector lends it a key).
  struct KeyCase {
    input::InputEvent down, up;
    const char* keysym;
  };
  constexpr std::uint8_t kF5 = input::kF1 + 4;
  const KeyCase keys[] = {
      {input::Key{input::kShift, true}, input::Key{input::kShift, false}, "Shift_L"},
      {input::Key{kF5, true}, input::Key{kF5, false}, "F5"},
      {input::Char{U'a', true}, input::Char{U'a', false}, "a"},
      {input::Char{U'\u00e9', true}, input::Char{U'\u00e9', false}, "eacute"},
  };
  for (const auto& key : keys) {
    send(key.down);
    EXPECT_TRUE(eventually([&] { return key_is_down(x, key.keysym); })) << key.keysym;
    send(key.up);
    EXPECT_TRUE(eventually([&] { return !key_is_down(x, key.keysym); })) << key.keysym;
  }

  // Chords: Control held while a letter goes down, as the window sends Ctrl+C, Ctrl+V, Ctrl+A
  // and Ctrl+Z; the host's applications see the letter with Control down.
  for (char32_t letter : {U'c', U'v', U'a', U'z'}) {
    const std::string name(1, static_cast<char>(letter));
    send(input::Key{input::kControl, true});
    send(input::Char{letter, true});
    EXPECT_TRUE(eventually([&] { return key_is_down(x, "Control_L") && key_is_down(x, name); }))
        << name;
    send(input::Char{letter, false});
    send(input::Key{input::kControl, false});
    EXPECT_TRUE(eventually([&] { return !key_is_down(x, "Control_L") && !key_is_down(x, name); }))
        << name;
  }

  // Held when the session ends: a button, a key of the table and a letter. Nothing may stay
  // pressed on the host once the viewer is gone.
  send(input::Button{0, true});
  send(input::Key{input::kShift, true});
  send(input::Char{U'x', true});
  EXPECT_TRUE(eventually([&] {
    return pointer_state(x).buttons[0] && key_is_down(x, "Shift_L") && key_is_down(x, "x");
  }));

  // The window "closes": its input side goes (before the runtime that serves it) and the next
  // frame ends the session, which reports success.
  {
    std::lock_guard lock(side->mutex);
    side->input.reset();
    side->window_closed = true;
  }
  xvfb->fill(0, 0, 200, 200, 0x3366cc);
  viewer.join();
  ASSERT_TRUE(viewer_result);
  EXPECT_TRUE(*viewer_result) << viewer_result->error().one_line();

  EXPECT_TRUE(eventually([&] {
    return !pointer_state(x).buttons[0] && !key_is_down(x, "Shift_L") && !key_is_down(x, "x");
  })) << "left pressed on the host";
}

}  // namespace
}  // namespace kalondra
