// The viewer window's clipboard on a private X server, against xclip as another program: while
// the window has the focus its clipboard's text goes to the session, the host's text becomes the
// window's clipboard text, and that text is not sent back.

#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/xvfb.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "ui/screens.h"
#include "window/window.h"
#include "x_window_probe.h"

namespace kalondra::window {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalondra::testing::ChildProcess;

void push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

void push_window_event(SDL_WindowEventID id) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = id;
  push(event);
}

class ClipboardWindowTest : public testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (!xvfb_) GTEST_SKIP() << "Xvfb no está instalado";
    if (std::system("command -v xclip > /dev/null") != 0) GTEST_SKIP() << "xclip no está instalado";
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // What xclip reads from the clipboard, or nothing when it cannot.
  std::string xclip_reads() {
    const auto file = scratch_.path() / "out";
    auto child = ChildProcess::start(
        {"sh", "-c", "xclip -selection clipboard -o > '" + file.string() + "' 2>/dev/null"});
    if (!child || child->wait(10s) != std::optional<int>(0)) return {};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  kalondra::testing::ScratchFolder scratch_;
};

TEST_F(ClipboardWindowTest, TextsGoBothWaysWhileFocusedAndNotBack) {
  auto created = EventLoop::create();
  ASSERT_TRUE(created) << created.error().one_line();
  std::unique_ptr<EventLoop> loop = std::move(*created);
  EventProxy proxy = loop->proxy();

  asio::io_context io;
  Shared shared;
  shared.state->data.viewing = true;
  auto texts = make_unbounded_channel<std::string>(io.get_executor());
  shared.clipboard->put(std::move(texts.sender));
  std::vector<std::string> sent;  // what the window gave the session
  asio::co_spawn(
      io,
      [&sent, rx = std::move(texts.receiver)]() mutable -> Task<void> {
        while (auto text = co_await rx.receive()) sent.push_back(*text);
      },
      asio::detached);
  auto commands = make_unbounded_channel<UiCommand>(io.get_executor());

  // Runs the session's side until `done` or 10 s.
  auto until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.poll();
      io.restart();
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };

  std::string host_text_seen;
  std::optional<ChildProcess> xclip;
  std::thread user([&] {
    EXPECT_TRUE(
        until([&] { return testing::window_pixel(xvfb_->name(), "Kalondra", 3, 3).has_value(); }));
    // Unfocused, a change of the clipboard goes nowhere. (Without a window manager the window
    // has the focus from the start.)
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    const auto file = scratch_.path() / "in";
    std::ofstream(file, std::ios::binary) << "del visor ñ";
    auto started =
        ChildProcess::start({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()}, {},
                            (scratch_.path() / "xclip.err").string());
    ASSERT_TRUE(started);
    xclip.emplace(std::move(*started));
    std::this_thread::sleep_for(200ms);
    SDL_Event update{};
    update.type = SDL_CLIPBOARDUPDATE;
    push(update);
    std::this_thread::sleep_for(200ms);
    io.poll();
    EXPECT_TRUE(sent.empty());
    // Focused, the text the clipboard holds goes to the session.
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_TRUE(until([&] { return !sent.empty(); }));
    // The host's text becomes the clipboard's, for the other programs too.
    shared.clipboard->offer("del anfitrión ☃");
    EXPECT_TRUE(proxy(UiEvent::ClipboardText));
    EXPECT_TRUE(until([&] { return (host_text_seen = xclip_reads()) == "del anfitrión ☃"; }));
    // Its own change, as the window system reports it, is nothing to send.
    push(update);
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    std::this_thread::sleep_for(300ms);
    io.poll();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    push(quit);
  });
  std::string errors;
  const int code =
      loop->run("Kalondra", ui::load_font(), WindowLinks{shared, std::move(commands.sender)},
                [&](std::string_view line) { errors += line; });
  user.join();
  shared.clipboard->clear();
  io.poll();
  if (xclip) xclip->stop(SIGTERM);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(host_text_seen, "del anfitrión ☃");
  EXPECT_EQ(sent, std::vector<std::string>{"del visor ñ"});
}

}  // namespace
}  // namespace kalondra::window
