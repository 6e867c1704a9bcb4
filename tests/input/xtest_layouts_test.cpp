// Characters typed through the XTest injector on a private Xvfb whose layout setxkbmap sets: what
// a window of the test reads from the key events, whatever modifiers the viewer's user holds,
// and the modifiers left on the keyboard afterwards.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "capture/xvfb.h"
#include "input/injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kalondra::input {
namespace {

using namespace std::chrono_literals;

class XTestLayoutTest : public kalondra::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    Display* d = xvfb_->display();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 200, 200, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, window_);
    XEvent event;
    XWindowEvent(d, window_, StructureNotifyMask, &event);  // mapped
    auto injector = make_injector({1, 1280, 720, true});
    ASSERT_TRUE(injector) << injector.error().one_line();
    injector_ = std::move(*injector);
    inject(Move{10000, 10000});  // into the window: the keyboard focus follows the pointer
  }

  void TearDown() override {
    injector_.reset();
    XvfbTest::TearDown();
  }

  // False when setxkbmap is not installed.
  bool set_layout(const std::string& layout) {
    std::vector<std::string> args = {"setxkbmap", "-display", xvfb_->name(), layout};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return false;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "setxkbmap " << layout;
    XSync(xvfb_->display(), False);
    return true;
  }

  void inject(const InputEvent& event) {
    auto done = injector_->inject_event(event);
    ASSERT_TRUE(done) << done.error().one_line();
  }

  void type(const std::u32string& text) {
    for (char32_t c : text) {
      inject(Char{c, true});
      inject(Char{c, false});
    }
  }

  // What the window's key presses type, as a client reads them, until `expected` has come or a
  // few seconds have passed; keys pressed before the call that were not read yet count too.
  std::string typed(const std::string& expected) {
    Display* d = xvfb_->display();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (text.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      if (!XPending(d)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      KeySym keysym = NoSymbol;
      char latin1[8];
      XLookupString(&event.xkey, latin1, sizeof latin1, &keysym, nullptr);
      const long ucs = keysym_to_ucs(keysym);
      if (ucs > 0) append_utf8(text, static_cast<char32_t>(ucs));
    }
    return text;
  }

  // The Latin-1 keysyms are their own code point; others in the Unicode range carry it.
  static long keysym_to_ucs(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
      return static_cast<long>(keysym);
    if ((keysym & 0xFF000000) == 0x01000000) return static_cast<long>(keysym & 0x00FFFFFF);
    return 0;
  }

  XkbStateRec state() {
    XkbStateRec s{};
    XkbGetState(xvfb_->display(), XkbUseCoreKbd, &s);
    return s;
  }

  Window window_ = 0;
  std::unique_ptr<Injector> injector_;
};

TEST_F(XTestLayoutTest, CharactersArriveAsTypedWhateverTheViewerHolds) {
  struct Case {
    const char* layout;
    bool shift_held;  // the viewer's user holds Shift (its own layout needed it)
    std::u32string text;
    const char* expected;
  };
  const Case cases[] = {
      // Characters the host types with Shift, with and without the viewer's Shift.
      {"us", false, U"?+>A", "?+>A"},
      {"us", true, U"?+>A", "?+>A"},
      // Characters the host types without Shift, while the viewer holds it (a Spanish viewer's
      // Shift+7, Shift+0; '<' has a key of its own there).
      {"us", true, U"/=<a1", "/=<a1"},
      // AltGr levels of the host's layout: '@' is AltGr+2 on a Spanish keyboard, '#' AltGr+3.
      {"es", false, U"@#", "@#"},
      {"es", true, U"@/=", "@/="},
      {"es", false, U"/=?ñ", "/=?ñ"},
      // Characters that no key of the layout has: a spare key lent to them.
      {"us", false, U"ñ\u00E6", "ñ\u00E6"},
      {"us", true, U"ñ\u20AC", "ñ\u20AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + (c.shift_held ? " with Shift: " : ": ") + c.expected);
    if (!set_layout(c.layout)) GTEST_SKIP() << "setxkbmap is not installed";
    if (c.shift_held) inject(Key{kShift, true});
    type(c.text);
    EXPECT_EQ(typed(c.expected), c.expected);
    // The user's modifiers are back as they were: Shift still down when held, nothing else.
    const XkbStateRec s = state();
    EXPECT_EQ(s.base_mods, c.shift_held ? ShiftMask : 0u);
    EXPECT_EQ(s.locked_mods, 0u);
    EXPECT_EQ(s.latched_mods, 0u);
    if (c.shift_held) inject(Key{kShift, false});
    EXPECT_EQ(state().mods, 0u);
  }
}

TEST_F(XTestLayoutTest, TheNextKeySeesTheUsersModifiers) {
  if (!set_layout("us")) GTEST_SKIP() << "setxkbmap is not installed";
  // Shift held: '/' goes down without it, then the viewer's next character needs it again.
  inject(Key{kShift, true});
  type(U"/");
  inject(Char{U'B', true});
  inject(Char{U'B', false});
  inject(Key{kShift, false});
  type(U"c");
  EXPECT_EQ(typed("/Bc"), "/Bc");
}

TEST_F(XTestLayoutTest, CapsLockOnTheHostDoesNotChangeTheCase) {
  if (!set_layout("us")) GTEST_SKIP() << "setxkbmap is not installed";
  XkbLockModifiers(xvfb_->display(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(xvfb_->display(), False);
  type(U"aB");
  EXPECT_EQ(typed("aB"), "aB");
  EXPECT_EQ(state().locked_mods, unsigned{LockMask});  // still locked afterwards
}

TEST_F(XTestLayoutTest, ShortcutsKeepTheirModifiers) {
  if (!set_layout("us")) GTEST_SKIP() << "setxkbmap is not installed";
  // Control+Shift+T arrives as the T key with both held, not as a bare lower-case t.
  Display* d = xvfb_->display();
  inject(Key{kControl, true});
  inject(Key{kShift, true});
  inject(Char{U't', true});
  unsigned seen = 0;
  KeySym keysym = NoSymbol;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (keysym != XK_t && keysym != XK_T && std::chrono::steady_clock::now() < deadline) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != KeyPress) continue;
    seen = event.xkey.state;
    keysym = XLookupKeysym(&event.xkey, 0);
  }
  inject(Char{U't', false});
  inject(Key{kShift, false});
  inject(Key{kControl, false});
  EXPECT_EQ(keysym, XK_t);
  EXPECT_EQ(seen & (ShiftMask | ControlMask), unsigned{ShiftMask | ControlMask});
}

}  // namespace
}  // namespace kalondra::input
