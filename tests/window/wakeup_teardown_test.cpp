// Wake-ups from other threads while the window closes: on X11 a wake-up is an X event sent to the
// window, so one that reached SDL after the window was destroyed ended the process with an X
// error. Threads hammer the proxy through the close, SDL_Quit and after, round after round.

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "capture/xvfb.h"
#include "window/late_wakeups.h"
#include "window/window.h"
#include "x_window_probe.h"

namespace kalondra::window {
namespace {

class WakeupTeardownTest : public testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (!xvfb_) GTEST_SKIP() << "Xvfb no está instalado";
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
};

TEST_F(WakeupTeardownTest, WakeUpsDuringTheCloseNeverReachADestroyedWindow) {
  constexpr int kRounds = 40;
  constexpr int kThreads = 3;
  std::mt19937 random(20260821);
  for (int round = 0; round < kRounds; ++round) {
    auto created = EventLoop::create();
    ASSERT_TRUE(created) << created.error().one_line();
    std::unique_ptr<EventLoop> loop = std::move(*created);
    const EventProxy proxy = loop->proxy();

    std::atomic<bool> stop = false;
    std::atomic<int> delivered = 0;
    std::vector<std::thread> hammers;
    for (int t = 0; t < kThreads; ++t) {
      hammers.emplace_back([&, t] {
        // Short pauses let the window thread go back to waiting, where SDL sends the wake-up
        // to the window itself.
        const auto pause = std::chrono::microseconds(20 + 30 * t);
        while (!stop) {
          if (proxy(t % 2 ? UiEvent::NewFrame : UiEvent::StateChanged)) ++delivered;
          std::this_thread::sleep_for(pause);
        }
      });
    }
    const auto close_after =
        std::chrono::milliseconds(std::uniform_int_distribution(5, 60)(random));
    std::thread closer([&] {
      std::this_thread::sleep_for(close_after);
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    });

    boost::asio::io_context io;
    auto commands = make_unbounded_channel<UiCommand>(io.get_executor());
    std::string errors;
    const int code =
        loop->run("Kalondra", ui::load_font(), WindowLinks{Shared{}, std::move(commands.sender)},
                  [&](std::string_view line) { errors += line; });
    closer.join();
    // The hammers go on through the loop's destruction (and SDL_Quit) before they stop.
    loop.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    for (auto& hammer : hammers) hammer.join();

    ASSERT_EQ(code, 0) << "round " << round << ": " << errors;
    EXPECT_FALSE(proxy(UiEvent::NewFrame)) << "round " << round;
    EXPECT_GT(delivered.load(), 0) << "round " << round;
  }
}

// The wake-up's event reaches the X server after its window was destroyed: that error alone is
// dropped, every other one still reaches the handler that was there before (the X library's
// default one ends the process).
TEST_F(WakeupTeardownTest, OnlyAWakeUpToAGoneWindowIsForgiven) {
  testing::ErrorsSeen without, with;
  testing::errors_around_a_destroyed_window(xvfb_->name(), without, [] {});
  testing::errors_around_a_destroyed_window(xvfb_->name(), with, [] { tolerate_late_wakeups(); });
  constexpr int kSendEvent = 25, kMapWindow = 8;
  EXPECT_EQ(without.requests, (std::vector<int>{kSendEvent, kMapWindow}));
  EXPECT_EQ(with.requests, (std::vector<int>{kMapWindow}));
}

}  // namespace
}  // namespace kalondra::window
