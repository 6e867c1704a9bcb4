// The XTest injector against a private Xvfb: where the pointer lands, and what a window of the
// test receives.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/xvfb.h"
#include "input/injector.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kalondra::input {
namespace {

using namespace std::chrono_literals;

class XTestInjectorTest : public kalondra::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A skip or failure raised in the base SetUp only returns from that function, so without this
    // check the set-up would go on with a server that may not be running.
    if (IsSkipped() || HasFailure()) return;
    // Primary first: monitor 1 is the left one, monitor 2 the right one.
    xvfb_->set_monitors({{0, 0, 640, 720, true}, {640, 0, 640, 720, false}});
  }

  // A failed EXPECT does not leave the function, hence the null result, on which the callers stop
  // with ASSERT_TRUE. Number 1 alone is passed as primary; number 0 goes in without the flag.
  std::unique_ptr<Injector> injector_for(std::uint32_t number) {
    auto injector = make_injector({number, 640, 720, number == 1});
    EXPECT_TRUE(injector) << injector.error().one_line();
    return injector ? std::move(*injector) : nullptr;
  }

  // Gives root coordinates, which span both monitors: x 640 is the first column of the right one.
  std::pair<int, int> pointer() {
    Display* d = xvfb_->display();
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
};

TEST_F(XTestInjectorTest, PointerLandsOnTheSharedMonitor) {
  struct Case {
    std::uint32_t monitor;
    Move move;
    std::pair<int, int> at;
  };
  // The top value 65535 means the last pixel, not one past it: on monitor 2 that is 640 + 639 =
  // 1279. The middle is rounded: 32768 · 639 / 65535 is a little over 319.5, which gives 320 and
  // so x 960.
  const Case cases[] = {
      {2, {0, 0}, {640, 0}},
      {2, {65535, 65535}, {1279, 719}},
      {2, {32768, 32768}, {960, 360}},
      {1, {0, 0}, {0, 0}},
      {1, {65535, 65535}, {639, 719}},
      {0, {65535, 0}, {639, 0}},  // the test pattern maps onto the primary monitor
  };
  for (const auto& c : cases) {
    auto injector = injector_for(c.monitor);
    ASSERT_TRUE(injector);
    ASSERT_TRUE(injector->inject_event(c.move));
    EXPECT_EQ(pointer(), c.at) << c.monitor << " " << c.move.x << "," << c.move.y;
  }
}

TEST_F(XTestInjectorTest, ClicksWheelAndTypedTextReachTheWindowUnderThePointer) {
  Display* d = xvfb_->display();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 700, 100, 200, 200, 0, 0, 0);
  XSelectInput(d, window, ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask);
  XMapWindow(d, window);
  XEvent event;
  XWindowEvent(d, window, StructureNotifyMask, &event);  // wait until it is mapped

  auto injector = injector_for(2);  // the right monitor starts at x 640
  ASSERT_TRUE(injector);
  // One line per step, its comment beside it.
  // clang-format off
  const std::vector<InputEvent> events = {
      Move{10000, 10000},  // (737, 110): inside the window
      Button{0, true}, Button{0, false}, Button{1, true}, Button{1, false},
      Wheel{1, -2},
      Char{U'\u00F1', true}, Char{U'\u00F1', false},  // no key of the keymap has it
      Char{U'a', true}, Char{U'a', false}, Char{U'\u00E9', true}, Char{U'\u00E9', false},
      Char{U'\u00F1', true}, Char{U'\u00F1', false},  // its borrowed key is reused
      Char{U'A', true}, Char{U'A', false},  // only a shifted level has it
      Key{kEnter, true}, Key{kEnter, false}, Key{kF1 + 4, true}, Key{kF1 + 4, false},
  };
  // clang-format on
  for (const auto& e : events) {
    auto done = injector->inject_event(e);
    ASSERT_TRUE(done) << done.error().one_line();
  }

  std::vector<unsigned> buttons;
  std::vector<KeySym> keys;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((buttons.size() < 5 || keys.size() < 7) && std::chrono::steady_clock::now() < deadline) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XNextEvent(d, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
    if (event.type == KeyPress) {
      char text[8];
      KeySym keysym = NoSymbol;
      XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      if (!IsModifierKey(keysym)) keys.push_back(keysym);  // Shift goes down for 'A'
    }
  }
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 3, 5, 5, 7}));
  EXPECT_EQ(keys,
            (std::vector<KeySym>{XK_ntilde, XK_a, XK_eacute, XK_ntilde, XK_A, XK_Return, XK_F5}));
}

TEST_F(XTestInjectorTest, BorrowedKeysAreGivenBackWhenTheInjectorEnds) {
  Display* d = xvfb_->display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  auto mapped = [&] {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    int count = 0;
    for (int i = 0; i < (max - min + 1) * per; ++i) count += map[i] != NoSymbol;
    XFree(map);
    return count;
  };
  const int before = mapped();
  {
    // The inner scope ends the injector before the last count. The count taken inside it must have
    // grown, or the final equality would hold even if no key had been borrowed.
    auto injector = injector_for(1);
    ASSERT_TRUE(injector);
    ASSERT_TRUE(injector->inject_event(Char{U'\u20AC', true}));
    ASSERT_TRUE(injector->inject_event(Char{U'\u20AC', false}));
    EXPECT_GT(mapped(), before);
  }
  EXPECT_EQ(mapped(), before);
}

}  // namespace
}  // namespace kalondra::input

namespace kalondra::input {
namespace {

class XTestMissingTest : public kalondra::testing::XvfbTest {};

TEST_F(XTestMissingTest, WithoutXTestNoInjectorIsMade) {
  restart({"-extension", "XTEST"});
  auto injector = make_injector({1, 1280, 720, true});
  ASSERT_FALSE(injector);
  EXPECT_EQ(injector.error().one_line(),
            "la pantalla X no ofrece XTest: no se puede controlar el escritorio");
}

}  // namespace
}  // namespace kalondra::input
