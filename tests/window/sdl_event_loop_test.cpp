// The real event loop on a private X server: the window shows the home screen, the connect form
// is typed through SDL's own event queue from another thread, and a close request ends the loop.

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "capture/xvfb.h"
#include "ui/screens.h"
#include "window/window.h"
#include "x_full_screen_manager.h"
#include "x_window_probe.h"

namespace kalondra::window {
namespace {

namespace asio = boost::asio;

// SDL_PushEvent takes a non-const pointer, hence the copy, and returns 1 when the event was
// queued. A failed ASSERT leaves this helper but does not stop its caller.
void push(const SDL_Event& event) {
  SDL_Event copy = event;
  ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
}

// The event starts zeroed, so no modifier is reported here; push_key_mod is the variant that sets
// them.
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
    // Copying one byte less than the array holds keeps the final zero of the zeroed event, so the
    // text is terminated even when it is cut.
    std::strncpy(event.text.text, text, sizeof event.text.text - 1);
    push(event);
  }
  push_key(key, scancode, false);
}

class SdlEventLoopTest : public testing::XvfbTest {
 protected:
  // The base fixture has to run first, since it provides xvfb_. The driver is put in the
  // environment here, before a test creates the loop and SDL picks its video driver.
  void SetUp() override {
    XvfbTest::SetUp();
    if (!xvfb_) GTEST_SKIP() << "Xvfb no está instalado";
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
};

// Runs the loop on this thread while `user` acts from another one once the window shows
// `colour` near its top left corner; `user` ends with a close request.
struct Outcome {
  // The defaults are the failing values: a run that stops early keeps code -1 and proxy_after
  // true, where the tests expect 0 and false.
  int code = -1;
  std::string errors;
  bool shown = false;
  bool woken = false;
  bool proxy_after = true;
  std::vector<UiCommand> commands;
  std::vector<input::InputEvent> inputs;
};

// `before` runs on this thread once SDL is up, before the window opens.
Outcome run_window(const std::string& display, Shared shared, ui::Colour colour,
                   const std::function<void()>& user, const std::function<void()>& before = {}) {
  Outcome outcome;
  auto created = EventLoop::create();
  if (!created) {
    ADD_FAILURE() << created.error().one_line();
    return outcome;
  }
  if (before) before();
  std::unique_ptr<EventLoop> loop = std::move(*created);
  EventProxy proxy = loop->proxy();

  asio::io_context io;
  auto commands = make_unbounded_channel<UiCommand>(io.get_executor());
  auto inputs = make_unbounded_channel<input::InputEvent>(io.get_executor());
  shared.input->put(std::move(inputs.sender));
  asio::co_spawn(
      io,
      [&outcome, rx = std::move(commands.receiver)]() mutable -> Task<void> {
        while (auto command = co_await rx.receive()) outcome.commands.push_back(*command);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&outcome, rx = std::move(inputs.receiver)]() mutable -> Task<void> {
        while (auto event = co_await rx.receive()) outcome.inputs.push_back(*event);
      },
      asio::detached);

  std::atomic<bool> shown = false, woken = false;
  std::thread helper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (testing::window_pixel(display, "Kalondra", 3, 3) == colour) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    woken = proxy(UiEvent::StateChanged);
    user();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    push(quit);
  });
  outcome.code =
      loop->run("Kalondra", ui::load_font(), WindowLinks{shared, std::move(commands.sender)},
                [&](std::string_view line) { outcome.errors += line; });
  helper.join();
  outcome.shown = shown;
  outcome.woken = woken;
  outcome.proxy_after = proxy(UiEvent::NewFrame);
  shared.input->clear();
  io.poll();
  return outcome;
}

// The ID field has the focus from the start: it keeps "1" and "2" and drops "a". Tab moves to the
// password, where "x" is stored as "X", and Enter submits, which gives Connect{"12", "X"}.
TEST_F(SdlEventLoopTest, ShowsTheHomeScreenTakesTheFormAndCloses) {
  const Outcome outcome = run_window(xvfb_->name(), Shared{}, ui::palette::kBackground, [] {
    push_typed(SDLK_1, SDL_SCANCODE_1, "1");
    push_typed(SDLK_a, SDL_SCANCODE_A, "a");  // not a digit
    push_typed(SDLK_2, SDL_SCANCODE_2, "2");
    push_typed(SDLK_TAB, SDL_SCANCODE_TAB, nullptr);
    push_typed(SDLK_SPACE, SDL_SCANCODE_SPACE, " ");  // the space bar types nothing in a field
    push_typed(SDLK_x, SDL_SCANCODE_X, "x");
    push_typed(SDLK_RETURN, SDL_SCANCODE_RETURN, nullptr);
  });
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_TRUE(outcome.shown);
  EXPECT_TRUE(outcome.woken);
  EXPECT_FALSE(outcome.proxy_after);  // the loop is gone
  EXPECT_EQ(outcome.commands, (std::vector<UiCommand>{Connect{"12", "X"}}));
  // Keys typed on the home screen stay in the form; none is forwarded as input for the host.
  EXPECT_TRUE(outcome.inputs.empty());
}

TEST_F(SdlEventLoopTest, KeysAndWheelWhileViewingReachTheHost) {
  Shared shared;
  // Set before the loop and the helper thread exist, so the state's mutex is not taken.
  shared.state->data.viewing = true;
  const Outcome outcome = run_window(xvfb_->name(), shared, ui::palette::kPanel, [] {
    push_typed(SDLK_a, SDL_SCANCODE_A, "a");
    push_typed(SDLK_SPACE, SDL_SCANCODE_SPACE, " ");
    // F5 is the fifth function key, so its code is kF1 + 4, which is 22 in the table of the next
    // test.
    push_typed(SDLK_F5, SDL_SCANCODE_F5, nullptr);
    // Shift held over a letter: the text belongs to the letter's key, whose release repeats it.
    push_key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, true);
    push_typed(SDLK_e, SDL_SCANCODE_E, "É");
    push_key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, false);
    // The unknown key arrives while Enter is held and must add nothing: the expected list has one
    // Enter press and one release.
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, true);  // Enter's own text is not a character
    push_typed(SDLK_UNKNOWN, SDL_SCANCODE_UNKNOWN, nullptr);
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, false);
    SDL_Event text{};  // text of no key (an input method): down and up at once
    text.type = SDL_TEXTINPUT;
    std::strncpy(text.text.text, "ñ", sizeof text.text.text - 1);
    push(text);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.preciseY = 1;
    push(wheel);
    // A quarter of a step sends nothing. The three wheel events therefore give two inputs, {0, 1}
    // for the first and {-2, 0} for the horizontal one.
    wheel.wheel.preciseY = 0.25f;
    push(wheel);
    wheel.wheel.preciseY = 0;
    wheel.wheel.preciseX = -2;
    push(wheel);
  });
  using input::Char;
  using input::Key;
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.shown);
  EXPECT_EQ(outcome.inputs,
            (std::vector<input::InputEvent>{
                Char{U'a', true}, Char{U'a', false}, Char{U' ', true}, Char{U' ', false},
                Key{input::kF1 + 4, true}, Key{input::kF1 + 4, false}, Key{input::kShift, true},
                Char{U'É', true}, Char{U'É', false}, Key{input::kShift, false},
                Key{input::kEnter, true}, Key{input::kEnter, false}, Char{U'ñ', true},
                Char{U'ñ', false}, input::Wheel{0, 1}, input::Wheel{-2, 0}}));
  // While viewing, Enter belongs to the host and does not submit the connect form.
  EXPECT_TRUE(outcome.commands.empty());
}

TEST_F(SdlEventLoopTest, EveryNamedKeyReachesTheHostWithItsCode) {
  struct Named {
    SDL_Keycode key;
    std::uint8_t code;
  };
  const std::vector<Named> keys = {
      {SDLK_RETURN, input::kEnter},
      {SDLK_KP_ENTER, input::kEnter},
      {SDLK_BACKSPACE, input::kBackspace},
      {SDLK_TAB, input::kTab},
      {SDLK_ESCAPE, input::kEscape},
      {SDLK_DELETE, input::kDelete},
      {SDLK_HOME, input::kHome},
      {SDLK_END, input::kEnd},
      {SDLK_PAGEUP, input::kPageUp},
      {SDLK_PAGEDOWN, input::kPageDown},
      {SDLK_LEFT, input::kLeft},
      {SDLK_RIGHT, input::kRight},
      {SDLK_UP, input::kUp},
      {SDLK_DOWN, input::kDown},
      {SDLK_LSHIFT, input::kShift},
      {SDLK_RSHIFT, input::kShift},
      {SDLK_LCTRL, input::kControl},
      {SDLK_RCTRL, input::kControl},
      {SDLK_LALT, input::kAlt},
      {SDLK_RALT, input::kAlt},
      {SDLK_LGUI, input::kSuper},
      {SDLK_RGUI, input::kSuper},
      {SDLK_F1, 18},
      {SDLK_F2, 19},
      {SDLK_F3, 20},
      {SDLK_F4, 21},
      {SDLK_F5, 22},
      {SDLK_F6, 23},
      {SDLK_F7, 24},
      {SDLK_F8, 25},
      {SDLK_F9, 26},
      {SDLK_F10, 27},
      {SDLK_F12, 29},  // F11 is the window's own (full screen)
  };
  Shared shared;
  shared.state->data.viewing = true;
  const Outcome outcome = run_window(xvfb_->name(), shared, ui::palette::kPanel, [&] {
    for (const Named& named : keys) {
      push_typed(named.key, SDL_GetScancodeFromKey(named.key), nullptr);
    }
    push_typed(SDLK_CAPSLOCK, SDL_SCANCODE_CAPSLOCK, nullptr);  // not in the table: nothing
  });
  std::vector<input::InputEvent> expected;
  for (const Named& named : keys) {
    expected.push_back(input::Key{named.code, true});
    expected.push_back(input::Key{named.code, false});
  }
  EXPECT_EQ(outcome.inputs, expected);
}

// Pushes a single press or release with the given modifier state, and the typed text right after
// it, the order in which push_typed sends them too. The release is a separate call, so that a test
// can hold a key down across others.
void push_key_mod(SDL_Keycode key, SDL_Scancode scancode, Uint16 mod, bool down,
                  const char* text = nullptr) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = key;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = mod;
  push(event);
  if (text) {
    SDL_Event typed{};
    typed.type = SDL_TEXTINPUT;
    std::strncpy(typed.text.text, text, sizeof typed.text.text - 1);
    push(typed);
  }
}

// Control and Alt chords send the key's own character, once; the keypad navigates while NumLock
// is off; the mode key is no key of the host's.
TEST_F(SdlEventLoopTest, ChordsKeypadAndModeKeysWhileViewing) {
  Shared shared;
  shared.state->data.viewing = true;
  const Outcome outcome = run_window(xvfb_->name(), shared, ui::palette::kPanel, [] {
    push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE, true);
    for (auto [key, scancode] :
         {std::pair{SDLK_c, SDL_SCANCODE_C}, std::pair{SDLK_v, SDL_SCANCODE_V},
          std::pair{SDLK_1, SDL_SCANCODE_1}}) {
      push_key_mod(key, scancode, KMOD_LCTRL, true);  // SDL types nothing under Control
      push_key_mod(key, scancode, KMOD_LCTRL, false);
    }
    push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL, false);
    push_key_mod(SDLK_LALT, SDL_SCANCODE_LALT, KMOD_NONE, true);
    push_key_mod(SDLK_x, SDL_SCANCODE_X, KMOD_LALT, true, "x");  // under Alt it does type
    push_key_mod(SDLK_x, SDL_SCANCODE_X, KMOD_LALT, false);
    push_key_mod(SDLK_LALT, SDL_SCANCODE_LALT, KMOD_LALT, false);
    for (SDL_Keycode key : {SDLK_KP_7, SDLK_KP_2, SDLK_KP_PERIOD, SDLK_KP_0}) {
      push_key_mod(key, SDL_GetScancodeFromKey(key), KMOD_NONE, true);
      push_key_mod(key, SDL_GetScancodeFromKey(key), KMOD_NONE, false);
    }
    push_key_mod(SDLK_KP_7, SDL_SCANCODE_KP_7, KMOD_NUM, true, "7");
    push_key_mod(SDLK_KP_7, SDL_SCANCODE_KP_7, KMOD_NUM, false);
    push_key_mod(SDLK_MODE, SDL_SCANCODE_MODE, KMOD_NONE, true);
    push_key_mod(SDLK_2, SDL_SCANCODE_2, KMOD_MODE, true, "@");
    push_key_mod(SDLK_2, SDL_SCANCODE_2, KMOD_MODE, false);
    push_key_mod(SDLK_MODE, SDL_SCANCODE_MODE, KMOD_MODE, false);
  });
  using input::Char;
  using input::Key;
  EXPECT_EQ(outcome.inputs,
            (std::vector<input::InputEvent>{Key{input::kControl, true}, Char{U'c', true},
                                            Char{U'c', false},          Char{U'v', true},
                                            Char{U'v', false},          Char{U'1', true},
                                            Char{U'1', false},          Key{input::kControl, false},
                                            Key{input::kAlt, true},     Char{U'x', true},
                                            Char{U'x', false},          Key{input::kAlt, false},
                                            Key{input::kHome, true},    Key{input::kHome, false},
                                            Key{input::kDown, true},    Key{input::kDown, false},
                                            Key{input::kDelete, true},  Key{input::kDelete, false},
                                            Char{U'7', true},           Char{U'7', false},
                                            Char{U'@', true},           Char{U'@', false}}));
}

// On a layout whose right Alt is AltGr, AltGr+2 is the layout's '@' and nothing else; a focus
// lost with keys down releases them on the host.
TEST_F(SdlEventLoopTest, AltGrIsNoAltAndFocusLossReleases) {
  const std::string command = "setxkbmap -display " + xvfb_->name() + " es";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "setxkbmap no está disponible";
  Shared shared;
  shared.state->data.viewing = true;
  const Outcome outcome = run_window(xvfb_->name(), shared, ui::palette::kPanel, [] {
    push_key_mod(SDLK_RALT, SDL_SCANCODE_RALT, KMOD_NONE, true);
    push_key_mod(SDLK_2, SDL_SCANCODE_2, KMOD_RALT, true, "@");
    push_key_mod(SDLK_2, SDL_SCANCODE_2, KMOD_RALT, false);
    push_key_mod(SDLK_RALT, SDL_SCANCODE_RALT, KMOD_RALT, false);
    push_key_mod(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, KMOD_NONE, true);
    push_key_mod(SDLK_a, SDL_SCANCODE_A, KMOD_LSHIFT, true, "A");
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    push(focus);
  });
  using input::Char;
  using input::Key;
  EXPECT_EQ(outcome.inputs, (std::vector<input::InputEvent>{
                                Char{U'@', true}, Char{U'@', false}, Key{input::kShift, true},
                                Char{U'A', true}, Char{U'A', false}, Key{input::kShift, false}}));
}

// Control held under AltGr (X: ISO_Level3_Shift on the right Alt) still types the layout's
// character; once AltGr is up, Control makes shortcuts again.
TEST_F(SdlEventLoopTest, AltGrOverControlTypesTheCharacter) {
  const std::string command = "setxkbmap -display " + xvfb_->name() + " es";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "setxkbmap no está disponible";
  Shared shared;
  shared.state->data.viewing = true;
  const Outcome outcome = run_window(xvfb_->name(), shared, ui::palette::kPanel, [] {
    push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE, true);
    push_key_mod(SDLK_RALT, SDL_SCANCODE_RALT, KMOD_LCTRL, true);
    push_key_mod(SDLK_2, SDL_SCANCODE_2, KMOD_LCTRL | KMOD_RALT, true, "@");
    push_key_mod(SDLK_2, SDL_SCANCODE_2, KMOD_LCTRL | KMOD_RALT, false);
    push_key_mod(SDLK_RALT, SDL_SCANCODE_RALT, KMOD_LCTRL | KMOD_RALT, false);
    push_key_mod(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, true);
    push_key_mod(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, false);
    push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL, false);
  });
  using input::Char;
  using input::Key;
  EXPECT_EQ(outcome.inputs, (std::vector<input::InputEvent>{
                                Key{input::kControl, true}, Char{U'@', true}, Char{U'@', false},
                                Char{U'c', true}, Char{U'c', false}, Key{input::kControl, false}}));
}

// Control+V in the form types the clipboard's text under the field's rules, and no "v".
TEST_F(SdlEventLoopTest, ControlVPastesTheClipboardIntoTheForm) {
  const Outcome outcome = run_window(
      xvfb_->name(), Shared{}, ui::palette::kBackground,
      [] {
        push_typed(SDLK_1, SDL_SCANCODE_1, "1");
        push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE, true);
        push_key_mod(SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL, true);  // into the id field: digits
        push_key_mod(SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL, false);
        push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL, false);
        push_typed(SDLK_TAB, SDL_SCANCODE_TAB, nullptr);
        push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE, true);
        push_key_mod(SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL, true);  // into the password field
        push_key_mod(SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL, false);
        push_key_mod(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, true);  // Control+C types nothing
        push_key_mod(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, false);
        push_key_mod(SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL, false);
        push_typed(SDLK_RETURN, SDL_SCANCODE_RETURN, nullptr);
      },
      [] { ASSERT_EQ(SDL_SetClipboardText("42 a-7\nß"), 0) << SDL_GetError(); });
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.shown);
  EXPECT_EQ(outcome.commands, (std::vector<UiCommand>{Connect{"1427", "42 A-7SS"}}));
  EXPECT_TRUE(outcome.inputs.empty());
}

// Alt+F4 closes the window before F4 comes, as any close request does: what the host holds
// down because of the window comes up first.
TEST_F(SdlEventLoopTest, ACloseRequestReleasesWhatIsDownOnTheHost) {
  for (const bool window_close : {false, true}) {
    SCOPED_TRACE(window_close ? "window close" : "quit");
    Shared shared;
    shared.state->data.viewing = true;
    const Outcome outcome = run_window(xvfb_->name(), shared, ui::palette::kPanel, [&] {
      push_key_mod(SDLK_LALT, SDL_SCANCODE_LALT, KMOD_NONE, true);
      push_key_mod(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, KMOD_LALT, true);
      if (window_close) {
        SDL_Event close{};
        close.type = SDL_WINDOWEVENT;
        close.window.event = SDL_WINDOWEVENT_CLOSE;
        push(close);
      }
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.inputs,
              (std::vector<input::InputEvent>{
                  input::Key{input::kAlt, true}, input::Key{input::kShift, true},
                  input::Key{input::kShift, false}, input::Key{input::kAlt, false}}));
  }
}

void push_motion(int x, int y) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.x = x;
  event.motion.y = y;
  push(event);
}

// The event's own position stays 0,0, so the click counts where the last push_motion left the
// pointer; move first, then click.
void push_click(Uint8 button) {
  SDL_Event event{};
  event.type = SDL_MOUSEBUTTONDOWN;
  event.button.button = button;
  event.button.state = SDL_PRESSED;
  push(event);
  event.type = SDL_MOUSEBUTTONUP;
  event.button.state = SDL_RELEASED;
  push(event);
}

TEST_F(SdlEventLoopTest, PointerAndButtonsOverTheRemoteImage) {
  Shared shared;
  shared.state->data.viewing = true;
  media::Picture image;  // 16:9, so that it spans the window's width
  image.width = 160;
  image.height = 90;
  // Three bytes per pixel, 43200 in all, the size that goes with 160 x 90.
  image.rgb.assign(std::size_t(160) * 90 * 3, 0x80);
  shared.frames->put(std::move(image));
  const std::string display = xvfb_->name();
  std::optional<testing::WindowSize> size;
  const Outcome outcome = run_window(display, shared, ui::palette::kPanel, [&] {
    size = testing::window_size(display, "Kalondra");
    // Returning early still ends the run, because run_window pushes the quit event after `user`;
    // the ASSERT on size then reports the failure.
    if (!size) return;
    // The centre of the image, below the bar; SDL's coordinates are the surface's pixels here.
    push_motion(size->width / 2, size->height / 2);
    push_click(SDL_BUTTON_RIGHT);
    // This button has no counterpart on the host: the inputs must still end with the right
    // button's press and release.
    push_click(SDL_BUTTON_X1);
    // In a 640-pixel window at scale 1 this is 620,12, inside the button's 118 x 24 pixels at
    // 514,6. Over the bar the move is not forwarded, and the left click becomes a Disconnect
    // command instead of a host button.
    push_motion(size->width - 20, 12);  // on the disconnect button, whatever the scale
    push_click(SDL_BUTTON_LEFT);
  });
  ASSERT_TRUE(size);
  EXPECT_TRUE(outcome.shown);
  EXPECT_EQ(outcome.commands, (std::vector<UiCommand>{Disconnect{}}));
  // The window system may add moves of its own as the pointer enters; ours is the last one.
  std::vector<input::InputEvent> inputs = outcome.inputs;
  // The list is read from its end, so at least our move, the press and the release must be there
  // before indexing.
  ASSERT_EQ(inputs.size() >= 3, true);
  EXPECT_EQ(inputs[inputs.size() - 2], input::InputEvent(input::Button{1, true}));
  EXPECT_EQ(inputs[inputs.size() - 1], input::InputEvent(input::Button{1, false}));
  const auto* move = std::get_if<input::Move>(&inputs[inputs.size() - 3]);
  ASSERT_TRUE(move);
  // Positions are sent relative to the image, with its middle near 32767 on both axes. The
  // window's centre lies above the image's: with a 36-pixel bar in a 640 x 560 window, row 280 is
  // 162 rows into an image of 360, which gives about 29491 and stays within the 4000 allowed.
  EXPECT_NEAR(move->x, 32767, 200);
  EXPECT_NEAR(move->y, 32767, 4000);  // the bar's height depends on the display's scale
}

// Polls `done` every 20 ms for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// F11 makes the window as large as the screen with the image up to its top; the bar shows at
// the top edge and hides below it; Escape brings the window back; the bar's button enters full
// screen too. Neither key reaches the host.
TEST_F(SdlEventLoopTest, FullScreenByKeyAndButtonWithTheBarAtTheTopEdge) {
  // Full screen is the window manager's to grant.
  const auto manager = testing::FullScreenManager::start(xvfb_->name());
  ASSERT_TRUE(manager);
  Shared shared;
  shared.state->data.viewing = true;
  constexpr std::uint32_t kGrey = 0x808080;
  media::Picture image;  // the screen's own shape, so that in full screen it fills it
  image.width = 128;
  image.height = 72;
  image.rgb.assign(std::size_t(128) * 72 * 3, 0x80);
  shared.frames->put(std::move(image));
  const std::string display = xvfb_->name();
  std::optional<testing::WindowSize> windowed, full, back, by_button;
  bool hidden = false, shown = false, hidden_again = false;
  std::string sizes_seen;  // for a failure's message
  const auto size_is = [&](auto wanted) {
    return eventually([&] {
      auto size = testing::window_size(display, "Kalondra");
      if (size)
        sizes_seen += " " + std::to_string(size->width) + "x" + std::to_string(size->height);
      return size && wanted(*size);
    });
  };
  const auto top_left_is = [&](std::uint32_t colour) {
    return eventually([&] { return testing::window_pixel(display, "Kalondra", 3, 3) == colour; });
  };
  const Outcome outcome = run_window(display, shared, ui::palette::kPanel, [&] {
    windowed = testing::window_size(display, "Kalondra");
    if (!windowed) return;
    const auto other = [&](const testing::WindowSize& s) { return s.width != windowed->width; };
    push_typed(SDLK_F11, SDL_SCANCODE_F11, nullptr);
    if (!size_is(other)) return;
    full = testing::window_size(display, "Kalondra");
    hidden = top_left_is(kGrey);
    // The server's own pointer, so that the window system's moves are these very ones.
    testing::move_pointer(display, "Kalondra", full->width / 2, 0);
    shown = top_left_is(ui::palette::kPanel);
    testing::move_pointer(display, "Kalondra", full->width / 2, full->height / 2);
    hidden_again = top_left_is(kGrey);

    push_typed(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, nullptr);
    if (!size_is([&](const testing::WindowSize& s) { return s.width == windowed->width; })) return;
    back = testing::window_size(display, "Kalondra");
    if (!top_left_is(ui::palette::kPanel)) return;
    // The button left of "Desconectar", at the window's scale.
    const float scale = static_cast<float>(back->width) / 640;
    const auto px = [scale](float v) { return ui::to_pixels(v * scale); };
    testing::move_pointer(display, "Kalondra", back->width - px(118) - px(8) - px(8) - px(32) / 2,
                          px(6) + px(4));
    // The server has sent the move; the loop takes it from there before the pushed click.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    push_click(SDL_BUTTON_LEFT);
    if (size_is(other)) by_button = testing::window_size(display, "Kalondra");
  });
  EXPECT_TRUE(outcome.shown);
  EXPECT_EQ(outcome.errors, "");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 1280);  // the private server's screen
  EXPECT_EQ(full->height, 720);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(hidden_again);
  ASSERT_TRUE(back) << sizes_seen.substr(0, 200);
  EXPECT_EQ(back->height, windowed->height);
  ASSERT_TRUE(by_button);
  EXPECT_EQ(by_button->width, 1280);
  EXPECT_TRUE(outcome.commands.empty());
  // Only pointer moves reached the host: no key, no button.
  for (const auto& event : outcome.inputs) {
    EXPECT_TRUE(std::holds_alternative<input::Move>(event)) << event.index();
  }
}

// A proxy works from creation on, even if run is never called, and may outlive its loop: it then
// returns false instead of reaching for the destroyed object.
TEST_F(SdlEventLoopTest, AProxyOfALoopThatNeverRanIsDeadOnceTheLoopIsGone) {
  auto created = EventLoop::create();
  ASSERT_TRUE(created) << created.error().one_line();
  EventProxy proxy = (*created)->proxy();
  EXPECT_TRUE(proxy(UiEvent::NewFrame));
  // Resets the unique_ptr held inside the result, which destroys the loop while the proxy stays in
  // scope.
  created->reset();
  EXPECT_FALSE(proxy(UiEvent::NewFrame));
}

// Uses no fixture, since creation is meant to fail before any X server is needed.
TEST(SdlEventLoop, CreationFailsWithTheWindowSystemsOwnText) {
  const char* before = std::getenv("SDL_VIDEODRIVER");
  // Copied because setenv may invalidate the pointer getenv returned. The variable is put back
  // before the assertions, so a failure here cannot leave the made-up driver name behind for later
  // tests.
  const std::string saved = before ? before : "";
  setenv("SDL_VIDEODRIVER", "ninguno", 1);
  auto created = EventLoop::create();
  if (before) {
    setenv("SDL_VIDEODRIVER", saved.c_str(), 1);
  } else {
    unsetenv("SDL_VIDEODRIVER");
  }
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().one_line().find("ninguno"), std::string::npos)
      << created.error().one_line();
}

}  // namespace
}  // namespace kalondra::window
