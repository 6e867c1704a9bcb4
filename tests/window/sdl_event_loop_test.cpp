// The real event loop on a private X server: the window shows the home screen, the connect form
// is typed through SDL's own event queue from another thread, and a close request ends the loop.

#include <SDL.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/xvfb.h"
#include "ui/screens.h"
#include "window/window.h"
#include "x_window_probe.h"

// SDL opens D-Bus when it starts and leaves the library's own allocations behind at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace kalondra::window {
namespace {

namespace asio = boost::asio;

void push(const SDL_Event& event) {
  SDL_Event copy = event;
  ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
}

void push_key(SDL_Keycode key, SDL_Scancode scancode, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = key;
  event.key.keysym.scancode = scancode;
  push(event);
}

// A key as the window system reports it: down, the text it typed (if any), up.
void push_typed(SDL_Keycode key, SDL_Scancode scancode, const char* text) {
  push_key(key, scancode, true);
  if (text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    std::strncpy(event.text.text, text, sizeof event.text.text - 1);
    push(event);
  }
  push_key(key, scancode, false);
}

class SdlEventLoopTest : public testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (!xvfb_) GTEST_SKIP() << "Xvfb no está instalado";
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
};

TEST_F(SdlEventLoopTest, ShowsTheHomeScreenTakesTheFormAndCloses) {
  auto created = EventLoop::create();
  ASSERT_TRUE(created) << created.error().one_line();
  std::unique_ptr<EventLoop> loop = std::move(*created);
  EventProxy proxy = loop->proxy();

  asio::io_context io;
  auto channel = make_unbounded_channel<UiCommand>(io.get_executor());
  std::vector<UiCommand> commands;
  asio::co_spawn(
      io,
      [&commands, rx = std::move(channel.receiver)]() mutable -> Task<void> {
        while (auto command = co_await rx.receive()) commands.push_back(std::move(*command));
      },
      asio::detached);

  std::atomic<bool> shown = false;
  std::atomic<bool> woken = false;
  const std::string display = xvfb_->name();
  std::thread user([&] {
    // Until the window is on the screen with the home screen's background drawn in it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (testing::window_pixel(display, "Kalondra", 3, 3) == ui::palette::kBackground) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    woken = proxy(UiEvent::StateChanged);
    push_typed(SDLK_1, SDL_SCANCODE_1, "1");
    push_typed(SDLK_a, SDL_SCANCODE_A, "a");  // not a digit
    push_typed(SDLK_2, SDL_SCANCODE_2, "2");
    push_typed(SDLK_TAB, SDL_SCANCODE_TAB, nullptr);
    push_typed(SDLK_SPACE, SDL_SCANCODE_SPACE, " ");  // the space bar types nothing in a field
    push_typed(SDLK_x, SDL_SCANCODE_X, "x");
    push_typed(SDLK_RETURN, SDL_SCANCODE_RETURN, nullptr);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    push(quit);
  });

  Shared shared;
  std::string errors;
  const int code = loop->run("Kalondra", ui::load_font(), WindowLinks{shared, std::move(channel.sender)},
                             [&](std::string_view line) { errors += line; });
  user.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(shown);
  EXPECT_TRUE(woken);
  EXPECT_FALSE(proxy(UiEvent::NewFrame));  // the loop is gone
  io.poll();
  EXPECT_EQ(commands, (std::vector<UiCommand>{Connect{"12", "X"}}));
}

TEST_F(SdlEventLoopTest, AProxyOfALoopThatNeverRanIsDeadOnceTheLoopIsGone) {
  auto created = EventLoop::create();
  ASSERT_TRUE(created) << created.error().one_line();
  EventProxy proxy = (*created)->proxy();
  EXPECT_TRUE(proxy(UiEvent::NewFrame));
  created->reset();
  EXPECT_FALSE(proxy(UiEvent::NewFrame));
}

}  // namespace
}  // namespace kalondra::window
