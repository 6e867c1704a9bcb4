// Display listing and screen capture against a private Xvfb.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/displays.h"
#include "capture/xvfb.h"

namespace kalondra::capture {
namespace {

using namespace std::chrono_literals;
using kalondra::testing::XvfbTest;

// Waits for the next image; the deadline only guards against a hang.
std::optional<RawFrame> wait_frame(FrameSource& source) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto next = source.next_frame();
    if (!next) {
      ADD_FAILURE() << next.error().one_line();
      return std::nullopt;
    }
    if (*next) return std::move(**next);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Nothing arrives during a quiet spell long enough for the capture thread to react.
bool stays_quiet(FrameSource& source) {
  for (int i = 0; i < 30; ++i) {
    auto next = source.next_frame();
    if (!next || *next) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Blue, green, red of pixel (x, y).
std::array<std::uint8_t, 3> bgr(const RawFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2]};
}

class X11CaptureTest : public XvfbTest {};

TEST_F(X11CaptureTest, ListsOneOrTwoMonitorsInTheServersOrder) {
  auto one = list_displays();
  ASSERT_TRUE(one) << one.error().one_line();
  EXPECT_EQ(*one, (std::vector<DisplayInfo>{{1, 1280, 720, true}}));

  // The server lists the primary monitor first.
  xvfb_->set_monitors({{0, 0, 800, 720, false}, {800, 0, 480, 600, true}});
  auto two = list_displays();
  ASSERT_TRUE(two) << two.error().one_line();
  EXPECT_EQ(*two, (std::vector<DisplayInfo>{{1, 480, 600, true}, {2, 800, 720, false}}));
  EXPECT_EQ(display_listing(two), (std::vector<std::string>{"pantalla 1 — 480x600 (principal)\n",
                                                            "pantalla 2 — 800x720\n"}));
}

TEST_F(X11CaptureTest, CapturesTheChosenMonitorsContent) {
  xvfb_->set_monitors({{0, 0, 800, 720, false}, {800, 0, 480, 600, true}});
  xvfb_->fill(0, 0, 1280, 720, 0x000000);
  xvfb_->fill(10, 20, 30, 40, 0xFF8000);  // on the left monitor
  xvfb_->fill(810, 5, 20, 10, 0x2040C0);  // on the right (primary) one
  struct Case {
    std::uint32_t display;
    DisplayInfo info;
    std::uint32_t x, y;
    std::array<std::uint8_t, 3> inside;
  };
  const Case cases[] = {
      {0, {1, 480, 600, true}, 10, 5, {0xC0, 0x40, 0x20}},
      {1, {1, 480, 600, true}, 10, 5, {0xC0, 0x40, 0x20}},
      {2, {2, 800, 720, false}, 10, 20, {0x00, 0x80, 0xFF}},
  };
  for (const auto& c : cases) {
    auto source = open_source({.test_pattern = false, .display = c.display});
    ASSERT_TRUE(source) << source.error().one_line();
    EXPECT_EQ((*source)->info(), c.info);
    auto frame = wait_frame(**source);
    ASSERT_TRUE(frame) << c.display;
    EXPECT_EQ(frame->width, c.info.width);
    EXPECT_EQ(frame->height, c.info.height);
    EXPECT_EQ(frame->stride, std::size_t{c.info.width} * 4);
    ASSERT_EQ(frame->pixels.size(), frame->stride * frame->height);
    EXPECT_EQ(bgr(*frame, c.x, c.y), c.inside) << c.display;
    EXPECT_EQ(bgr(*frame, c.x - 1, c.y), (std::array<std::uint8_t, 3>{0, 0, 0})) << c.display;
  }
}

TEST_F(X11CaptureTest, DeliversOnlyWhenTheSharedMonitorChanges) {
  xvfb_->set_monitors({{0, 0, 640, 720, true}, {640, 0, 640, 720, false}});
  xvfb_->fill(0, 0, 1280, 720, 0x000000);
  auto source = open_source({.test_pattern = false, .display = 0});
  ASSERT_TRUE(source) << source.error().one_line();
  ASSERT_TRUE(wait_frame(**source));  // the first image comes unasked
  EXPECT_TRUE(stays_quiet(**source));

  xvfb_->fill(700, 100, 50, 50, 0xFFFFFF);  // the other monitor
  EXPECT_TRUE(stays_quiet(**source));

  xvfb_->fill(100, 100, 50, 50, 0x00FF00);
  auto changed = wait_frame(**source);
  ASSERT_TRUE(changed);
  EXPECT_EQ(bgr(*changed, 120, 120), (std::array<std::uint8_t, 3>{0, 0xFF, 0}));
  EXPECT_TRUE(stays_quiet(**source));
}

TEST_F(X11CaptureTest, DeliversEachChangeInTurn) {
  auto source = open_source({.test_pattern = false, .display = 0});
  ASSERT_TRUE(source) << source.error().one_line();
  ASSERT_TRUE(wait_frame(**source));
  for (unsigned long colour = 1; colour <= 40; ++colour) {
    xvfb_->fill(100, 100, 8, 8, colour);
    auto frame = wait_frame(**source);
    ASSERT_TRUE(frame) << colour;
    EXPECT_EQ(bgr(*frame, 104, 104),
              (std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(colour), 0, 0}));
  }
}

// The producer gives each image's buffer back once it is encoded; the capture copies the next
// image into it instead of allocating.
TEST_F(X11CaptureTest, CopiesTheNextImageIntoABufferGivenBack) {
  xvfb_->fill(0, 0, 1280, 720, 0x000000);
  auto source = open_source({.test_pattern = false, .display = 0});
  ASSERT_TRUE(source) << source.error().one_line();
  auto first = wait_frame(**source);
  ASSERT_TRUE(first);
  const std::uint8_t* memory = first->pixels.data();
  (*source)->give_back(std::move(first->pixels));

  xvfb_->fill(100, 100, 8, 8, 0x0000FF);
  auto next = wait_frame(**source);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pixels.data(), memory);
  ASSERT_EQ(next->pixels.size(), std::size_t{1280} * 720 * 4);
  EXPECT_EQ(bgr(*next, 104, 104), (std::array<std::uint8_t, 3>{0xFF, 0, 0}));
  EXPECT_EQ(bgr(*next, 1279, 719), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

// Servers without XDamage (the capture compares images) or without MIT-SHM (plain XGetImage).
TEST_F(X11CaptureTest, FallbacksCaptureAndDeliverOnlyChanges) {
  const std::vector<std::vector<std::string>> servers = {
      {"-extension", "DAMAGE"},
      {"-extension", "MIT-SHM"},
      {"-extension", "DAMAGE", "-extension", "MIT-SHM"},
  };
  for (const auto& extra : servers) {
    restart(extra);
    xvfb_->fill(0, 0, 1280, 720, 0x000000);
    xvfb_->fill(5, 6, 7, 8, 0x123456);
    auto source = open_source({.test_pattern = false, .display = 0});
    ASSERT_TRUE(source) << source.error().one_line();
    auto first = wait_frame(**source);
    ASSERT_TRUE(first) << extra.size();
    EXPECT_EQ(bgr(*first, 5, 6), (std::array<std::uint8_t, 3>{0x56, 0x34, 0x12}));
    EXPECT_TRUE(stays_quiet(**source)) << extra.size();
    xvfb_->fill(1000, 700, 4, 4, 0xFFFFFF);
    auto changed = wait_frame(**source);
    ASSERT_TRUE(changed) << extra.size();
    EXPECT_EQ(bgr(*changed, 1001, 701), (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(stays_quiet(**source)) << extra.size();
  }
}

TEST_F(X11CaptureTest, WithoutRandrTheWholeScreenIsTheOneMonitor) {
  restart({"-extension", "RANDR"});
  auto displays = list_displays();
  ASSERT_TRUE(displays) << displays.error().one_line();
  EXPECT_EQ(*displays, (std::vector<DisplayInfo>{{1, 1280, 720, true}}));
  auto source = open_source({.test_pattern = false, .display = 1});
  ASSERT_TRUE(source) << source.error().one_line();
  auto frame = wait_frame(**source);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280u);
}

TEST_F(X11CaptureTest, RefusesMonitorsThatDoNotExist) {
  xvfb_->set_monitors({{0, 0, 640, 720, true}, {640, 0, 640, 720, false}});
  auto source = open_source({.test_pattern = false, .display = 5});
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().one_line(),
            "abriendo la pantalla 5: Failed to find the specified monitor.");
}

TEST_F(X11CaptureTest, ReportsTheEndOfTheCaptureThread) {
  auto source = open_source({.test_pattern = false, .display = 0});
  ASSERT_TRUE(source) << source.error().one_line();
  ASSERT_TRUE(wait_frame(**source));
  xvfb_.reset();  // the X server goes away under the capture
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Result<std::optional<RawFrame>> next = std::optional<RawFrame>();
  while (next && std::chrono::steady_clock::now() < deadline) {
    next = (*source)->next_frame();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().one_line(), "el hilo de captura terminó");
}

TEST(X11DisplaysTest, AnUnreachableServerIsAnEnumerationFailure) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  ::setenv("DISPLAY", "", 1);
  auto lines = display_listing(list_displays());
  auto source = open_source({.test_pattern = false, .display = 2});
  if (saved)
    ::setenv("DISPLAY", restore.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "captura no disponible: enumerando pantallas: no se puede abrir la "
                       "pantalla X \"\"\n"}));
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().one_line(),
            "abriendo la pantalla 2: no se puede abrir la pantalla X \"\"");
}

}  // namespace
}  // namespace kalondra::capture
