// The event loop on SDL2: one window whose pixels come from our own 0x00RRGGBB buffer, the
// window system's events translated for WindowApp, and wake-ups from other threads as SDL user
// events.

#include <SDL.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fill.h"
#include "base/utf8.h"
#include "window/alt_gr.h"
#include "window/keyboard_layout.h"
#include "window/late_wakeups.h"
#include "window/window.h"
#include "window/window_app.h"

namespace kalondra::window {

namespace {

// What the proxies share with the loop: once `alive` is false they never touch SDL again.
struct ProxyState {
  std::mutex mutex;
  bool alive = true;
  Uint32 event_type = 0;
};

struct WindowCloser {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowCloser>;

struct SurfaceFreer {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFreer>;

constexpr int kLogicalWidth = 640;
constexpr int kLogicalHeight = 560;

// The display's dots per inch over 96; 1 when the window system does not know.
float display_scale(int display_index) {
  float ddpi = 0, hdpi = 0, vdpi = 0;
  if (display_index < 0 || SDL_GetDisplayDPI(display_index, &ddpi, &hdpi, &vdpi) != 0) return 1.0f;
  const float scale = hdpi / 96.0f;
  return std::isfinite(scale) && scale > 0 ? scale : 1.0f;
}

std::optional<input::KeyName> named_key(SDL_Keycode key) {
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return input::kEnter;
    case SDLK_BACKSPACE:
      return input::kBackspace;
    case SDLK_TAB:
      return input::kTab;
    case SDLK_ESCAPE:
      return input::kEscape;
    case SDLK_DELETE:
      return input::kDelete;
    case SDLK_HOME:
      return input::kHome;
    case SDLK_END:
      return input::kEnd;
    case SDLK_PAGEUP:
      return input::kPageUp;
    case SDLK_PAGEDOWN:
      return input::kPageDown;
    case SDLK_LEFT:
      return input::kLeft;
    case SDLK_RIGHT:
      return input::kRight;
    case SDLK_UP:
      return input::kUp;
    case SDLK_DOWN:
      return input::kDown;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
      return input::kShift;
    case SDLK_LCTRL:
    case SDLK_RCTRL:
      return input::kControl;
    case SDLK_LALT:
    case SDLK_RALT:
      return input::kAlt;
    case SDLK_LGUI:
    case SDLK_RGUI:
      return input::kSuper;
    default:
      break;
  }
  if (key >= SDLK_F1 && key <= SDLK_F12) {
    return static_cast<input::KeyName>(input::kF1 + (key - SDLK_F1));
  }
  return std::nullopt;
}

// The keypad's navigation keys, which type nothing while NumLock is off. The key table has no
// Insert, so the keypad's 0 then sends nothing.
std::optional<input::KeyName> keypad_navigation(SDL_Keycode key) {
  switch (key) {
    case SDLK_KP_7:
      return input::kHome;
    case SDLK_KP_1:
      return input::kEnd;
    case SDLK_KP_9:
      return input::kPageUp;
    case SDLK_KP_3:
      return input::kPageDown;
    case SDLK_KP_4:
      return input::kLeft;
    case SDLK_KP_6:
      return input::kRight;
    case SDLK_KP_8:
      return input::kUp;
    case SDLK_KP_2:
      return input::kDown;
    case SDLK_KP_PERIOD:
      return input::kDelete;
    default:
      return std::nullopt;
  }
}

// The character a key types by itself on the current layout: SDL names a character key by that
// character (a letter in lower case). Nothing for keys without one.
std::optional<char32_t> key_character(SDL_Keycode key) {
  if ((key & SDLK_SCANCODE_MASK) != 0 || key < 0x20 || key == 0x7F || key > 0x10FFFF) {
    return std::nullopt;
  }
  if (key >= 0xD800 && key <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(key);
}

// The clipboard's text; empty when it holds none.
std::string clipboard_text() {
  char* text = SDL_GetClipboardText();
  std::string out = text ? text : "";
  SDL_free(text);
  return out;
}

MouseButton mouse_button(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return MouseButton::Left;
    case SDL_BUTTON_RIGHT:
      return MouseButton::Right;
    case SDL_BUTTON_MIDDLE:
      return MouseButton::Middle;
    default:
      return MouseButton::Other;
  }
}

// One window's run: the window, its drawing buffer and the keyboard bookkeeping.
class Session {
 public:
  Session(WindowApp& app, std::function<void(std::string_view)>& err, Uint32 wake_type,
          std::shared_ptr<ClipboardSlot> clipboard)
      : app_(app), err_(err), wake_type_(wake_type), clipboard_(std::move(clipboard)) {}
  ~Session() { watch_modifier_messages(false); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False when the window could not be opened (the message is written already).
  bool open() {
    const float scale = display_scale(0);
    const int width = static_cast<int>(static_cast<float>(kLogicalWidth) * scale);
    const int height = static_cast<int>(static_cast<float>(kLogicalHeight) * scale);
    window_.reset(SDL_CreateWindow(app_.title().c_str(), SDL_WINDOWPOS_UNDEFINED,
                                   SDL_WINDOWPOS_UNDEFINED, width, height,
                                   SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
    if (!window_) {
      err_(fill("no se pudo abrir la ventana: {}\n", SDL_GetError()));
      return false;
    }
    if (!SDL_GetWindowSurface(window_.get())) surface_failed();
    // The window may have landed on another display than the first.
    read_scale();
    watch_modifier_messages(true);
    SDL_StartTextInput();
    return true;
  }

  // Until the close request; false when the window system stopped delivering events.
  bool serve() {
    SDL_Event event;
    for (;;) {
      if (SDL_WaitEvent(&event) == 0) {
        err_(fill("no se pudo esperar al siguiente evento: {}\n", SDL_GetError()));
        return false;
      }
      // Handle everything already queued before drawing once.
      do {
        if (!handle(event)) return true;
      } while (SDL_PollEvent(&event) == 1);
      if (const auto full_screen = app_.take_full_screen_change()) set_full_screen(*full_screen);
      if (clipboard_->take_fresh()) {  // a new session: it gets the text the clipboard holds
        clipboard_known_.reset();
        if (focused_) clipboard_changed();
      }
      const bool asked = app_.take_repaint_request();
      if (std::exchange(repaint_pending_, false) || asked) repaint();
    }
  }

 private:
  // False to leave the loop.
  bool handle(const SDL_Event& event) {
    if (event.type == wake_type_) {
      const auto wake = static_cast<UiEvent>(event.user.code);
      if (wake == UiEvent::ClipboardText) {
        clipboard_from_host();
      } else {
        app_.wake(wake);
      }
      return true;
    }
    switch (event.type) {
      case SDL_QUIT:
        app_.closing();
        return false;
      case SDL_WINDOWEVENT:
        return window_event(event.window);
      case SDL_KEYDOWN:
        key_down(event.key);
        break;
      case SDL_KEYUP:
        key_up(event.key);
        break;
      case SDL_TEXTINPUT:
        text_input(event.text.text);
        break;
      case SDL_MOUSEMOTION: {
        const auto [x, y] = to_pixels(event.motion.x, event.motion.y);
        app_.pointer_moved(x, y);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        app_.mouse_button(mouse_button(event.button.button), event.type == SDL_MOUSEBUTTONDOWN);
        break;
      case SDL_CLIPBOARDUPDATE:
        if (focused_) clipboard_changed();
        break;
      case SDL_MOUSEWHEEL:
        // SDL counts notches: positive y away from the user, positive x to the right.
        app_.wheel(WheelLines{event.wheel.preciseX, event.wheel.preciseY});
        break;
      default:
        break;
    }
    return true;
  }

  bool window_event(const SDL_WindowEvent& event) {
    switch (event.event) {
      case SDL_WINDOWEVENT_CLOSE:
        app_.closing();
        return false;
      case SDL_WINDOWEVENT_EXPOSED:
        repaint_pending_ = true;
        break;
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        repaint_pending_ = true;
        read_scale();
        break;
      case SDL_WINDOWEVENT_MOVED:
      case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        read_scale();
        break;
      case SDL_WINDOWEVENT_FOCUS_GAINED:
        focused_ = true;
        clipboard_changed();
        break;
      case SDL_WINDOWEVENT_FOCUS_LOST:
        focused_ = false;
        focus_lost();
        break;
      default:
        break;
    }
    return true;
  }

  // The display's scale, read again whenever the window may have met another one (or the same
  // display changed its density); the application repaints when it differs.
  void read_scale() { app_.scale_changed(display_scale(SDL_GetWindowDisplayIndex(window_.get()))); }

  // Mouse positions come in the window's coordinates, which are points rather than pixels
  // where the window system scales high-density displays itself.
  std::pair<double, double> to_pixels(Sint32 x, Sint32 y) const {
    int points_w = 0, points_h = 0, pixels_w = 0, pixels_h = 0;
    SDL_GetWindowSize(window_.get(), &points_w, &points_h);
    SDL_GetWindowSizeInPixels(window_.get(), &pixels_w, &pixels_h);
    const double sx = points_w > 0 && pixels_w > 0 ? double(pixels_w) / points_w : 1.0;
    const double sy = points_h > 0 && pixels_h > 0 ? double(pixels_h) / points_h : 1.0;
    return {x * sx, y * sy};
  }

  // A named key of the table, with the keypad's navigation keys while NumLock is off.
  static std::optional<input::KeyName> table_key(const SDL_Keysym& keysym) {
    if ((keysym.mod & KMOD_NUM) == 0) {
      if (const auto navigation = keypad_navigation(keysym.sym)) return navigation;
    }
    return named_key(keysym.sym);
  }

  // The Control, Alt and mode keys, as the AltGr tracker knows them.
  static std::optional<ModifierKey> modifier_key(const SDL_Keysym& keysym) {
    if (keysym.sym == SDLK_MODE || keysym.scancode == SDL_SCANCODE_MODE) return ModifierKey::Mode;
    switch (keysym.scancode) {
      case SDL_SCANCODE_LCTRL:
        return ModifierKey::LeftControl;
      case SDL_SCANCODE_RCTRL:
        return ModifierKey::RightControl;
      case SDL_SCANCODE_LALT:
        return ModifierKey::LeftAlt;
      case SDL_SCANCODE_RALT:
        return ModifierKey::RightAlt;
      default:
        return std::nullopt;
    }
  }

  static std::optional<ModifierStroke> modifier_stroke(const SDL_KeyboardEvent& event) {
    const auto key = modifier_key(event.keysym);
    if (!key) return std::nullopt;
    const bool pressed = event.type == SDL_KEYDOWN;
    return ModifierStroke{*key, pressed, modifier_message_time(*key, pressed)};
  }

  // True when the modifier key is part of AltGr, which selects the characters of the layout's
  // third level: they arrive as text, and the key itself is not the host's Control or Alt.
  bool part_of_alt_gr(const SDL_KeyboardEvent& event) {
    const auto stroke = modifier_stroke(event);
    if (!stroke) return false;
    std::optional<ModifierStroke> next;
    SDL_Event queued;
    if (SDL_PeepEvents(&queued, 1, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYUP) == 1) {
      next = modifier_stroke(queued.key);
    }
    return alt_gr_.stroke(*stroke, next, [&] { return right_alt_is_alt_gr(window_.get()); }) ==
           AltGrTracker::Role::AltGr;
  }

  // A key going down owns the text SDL reports right after it (SDL_TEXTINPUT follows its
  // SDL_KEYDOWN). Keys sent by themselves (named keys, the space bar, characters under Control
  // or Alt) drop that text, so that no character is sent twice.
  void key_down(const SDL_KeyboardEvent& event) {
    const SDL_Keysym& keysym = event.keysym;
    text_owner_ = keysym.scancode;
    text_owner_named_ = true;
    if (part_of_alt_gr(event)) {
      if (alt_gr_.take_withdrawn_control()) app_.key(NamedKey{input::kControl}, false);
      app_.key(OtherKey{}, true);
    } else if (const auto named = table_key(keysym)) {
      app_.key(NamedKey{*named}, true);
    } else if (keysym.sym == SDLK_SPACE) {
      app_.key(SpaceBar{}, true);
    } else if (const auto c = key_character(keysym.sym); c && alt_gr_.chord_held()) {
      std::string text;
      append_utf8(text, *c);
      texts_[keysym.scancode] = text;
      const bool alt = (keysym.mod & KMOD_LALT) ||
                       ((keysym.mod & KMOD_RALT) && !right_alt_is_alt_gr(window_.get()));
      app_.key(KeyText{std::move(text), (keysym.mod & KMOD_CTRL) != 0, alt}, true);
    } else {
      // Text, if any, arrives next; meanwhile this counts as a keyboard event of its own.
      text_owner_named_ = false;
      app_.key(OtherKey{}, true);
    }
  }

  void key_up(const SDL_KeyboardEvent& event) {
    const SDL_Keysym& keysym = event.keysym;
    if (text_owner_ == keysym.scancode) text_owner_.reset();
    if (part_of_alt_gr(event)) {
      app_.key(OtherKey{}, false);
    } else if (const auto named = table_key(keysym)) {
      app_.key(NamedKey{*named}, false);
    } else if (keysym.sym == SDLK_SPACE) {
      app_.key(SpaceBar{}, false);
    } else if (auto it = texts_.find(keysym.scancode); it != texts_.end()) {
      const std::string text = std::move(it->second);
      texts_.erase(it);
      app_.key(KeyText{text}, false);
    } else {
      app_.key(OtherKey{}, false);
    }
  }

  // Keys released elsewhere never come back up here: the application releases on the host
  // whatever it sent down, and the bookkeeping starts afresh.
  void focus_lost() {
    texts_.clear();
    alt_gr_.reset();
    text_owner_.reset();
    app_.focus_lost();
  }

  void text_input(const char* text) {
    if (!text || !*text) return;
    if (!text_owner_) {
      // Text without a key of its own (an input method's composition): down and up at once.
      app_.key(KeyText{text}, true);
      app_.key(KeyText{text}, false);
      return;
    }
    if (text_owner_named_) return;
    texts_[*text_owner_] = text;  // a repeat of the key produces the same text again
    app_.key(KeyText{text}, true);
  }

  // The desktop's own resolution, without a mode change; the window system reports the new
  // size, and the repaint takes it.
  void set_full_screen(bool on) {
    if (SDL_SetWindowFullscreen(window_.get(), on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
      err_(fill("no se pudo cambiar la pantalla completa: {}\n", SDL_GetError()));
    }
    repaint_pending_ = true;
  }

  // The clipboard's text, while the window has the focus, to the viewer session (which sends it
  // to the host when it is new there); a text the window knows its clipboard holds is not sent.
  void clipboard_changed() {
    if (!SDL_HasClipboardText()) return;
    char* raw = SDL_GetClipboardText();
    if (!raw) return;
    std::string text(raw);
    SDL_free(raw);
    if (text == clipboard_known_) return;
    if (clipboard_->send(text)) clipboard_known_ = std::move(text);
  }

  // The host's text becomes the window's clipboard text.
  void clipboard_from_host() {
    auto text = clipboard_->take();
    if (!text) return;
    if (SDL_SetClipboardText(text->c_str()) != 0) {
      err_(fill("no se pudo poner el texto en el portapapeles: {}\n", SDL_GetError()));
      return;
    }
    clipboard_known_ = std::move(*text);
  }

  void surface_failed() {
    err_(fill("no se pudo preparar el dibujado: {}\n", SDL_GetError()));
    no_surface_ = true;
  }

  void repaint() {
    if (no_surface_) return;
    if (SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_MINIMIZED) return;
    // Taken again every time: SDL replaces it after the window's size changed.
    SDL_Surface* target = SDL_GetWindowSurface(window_.get());
    if (!target) {
      surface_failed();
      return;
    }
    const int width = target->w, height = target->h;
    if (width <= 0 || height <= 0) return;
    if (width != buffer_width_ || height != buffer_height_) {
      source_.reset();
      pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
      buffer_width_ = width;
      buffer_height_ = height;
      source_.reset(SDL_CreateRGBSurfaceWithFormatFrom(pixels_.data(), width, height, 32, width * 4,
                                                       SDL_PIXELFORMAT_RGB888));
      if (!source_) {
        surface_failed();
        return;
      }
      SDL_SetSurfaceBlendMode(source_.get(), SDL_BLENDMODE_NONE);
    }
    ui::Canvas canvas{pixels_, width, height};
    app_.repaint(canvas);
    // A failure here means the window was resized in between; its size change asks again.
    if (SDL_BlitSurface(source_.get(), nullptr, target, nullptr) == 0) {
      SDL_UpdateWindowSurface(window_.get());
    }
  }

 private:
  WindowApp& app_;
  std::function<void(std::string_view)>& err_;
  Uint32 wake_type_;
  std::shared_ptr<ClipboardSlot> clipboard_;
  bool focused_ = false;
  std::optional<std::string> clipboard_known_;  // what the window last sent or was given
  WindowPtr window_;
  bool no_surface_ = false;
  bool repaint_pending_ = false;
  std::vector<std::uint32_t> pixels_;
  int buffer_width_ = 0, buffer_height_ = 0;
  SurfacePtr source_;
  std::optional<SDL_Scancode> text_owner_;
  bool text_owner_named_ = false;
  std::unordered_map<int, std::string> texts_;  // by scancode: what each key's going down typed
  AltGrTracker alt_gr_;                         // which modifiers held make AltGr
};

class SdlEventLoop final : public EventLoop {
 public:
  explicit SdlEventLoop(Uint32 wake_type) : proxy_state_(std::make_shared<ProxyState>()) {
    proxy_state_->event_type = wake_type;
  }
  ~SdlEventLoop() override { shut_down(); }

  EventProxy proxy() override {
    return [state = proxy_state_](UiEvent event) {
      std::lock_guard lock(state->mutex);
      if (!state->alive) return false;
      SDL_Event wake{};
      wake.type = state->event_type;
      wake.user.code = static_cast<Sint32>(event);
      return SDL_PushEvent(&wake) == 1;
    };
  }

  int run(std::string title, std::unique_ptr<ui::Font> font, WindowLinks links,
          std::function<void(std::string_view)> err) override {
    std::shared_ptr<ClipboardSlot> clipboard = links.shared.clipboard;
    WindowApp app(std::move(title), std::move(font), std::move(links.shared),
                  std::move(links.commands));
    app.set_clipboard(clipboard_text);
    bool served = false;  // a window that never opened is a failed run as well
    {
      Session session(app, err, proxy_state_->event_type, std::move(clipboard));
      if (session.open()) served = session.serve();
      // On X11 a wake-up is an event sent to the window: none may be under way, or start, once
      // the window is being destroyed. The window goes with the session, before SDL itself.
      silence_proxies();
    }
    shut_down();
    return served ? 0 : 1;
  }

 private:
  // Waits at most for one wake-up already under way (a push onto SDL's queue), never for the
  // threads that send them.
  void silence_proxies() {
    std::lock_guard lock(proxy_state_->mutex);
    proxy_state_->alive = false;
  }

  void shut_down() {
    silence_proxies();
    if (std::exchange(sdl_up_, false)) SDL_Quit();
  }

  std::shared_ptr<ProxyState> proxy_state_;
  bool sdl_up_ = true;
};

// Unless the user names a driver, only window systems that show the window: SDL would
// otherwise end up on its offscreen or dummy driver, a window nobody sees, when no display can be
// reached. Wayland only when a Wayland display is named, so that its probe does not complain on
// the console about a session that is not there. False when no such driver is built in.
bool choose_video_drivers() {
  const char* named = SDL_getenv("SDL_VIDEODRIVER");
  if (named && *named) return true;
  const char* wayland = SDL_getenv("WAYLAND_DISPLAY");
  const bool wayland_named = wayland && *wayland;
  std::string drivers;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const std::string_view driver = SDL_GetVideoDriver(i);
    if (driver == "offscreen" || driver == "dummy" || driver == "evdev") continue;
    if (driver == "wayland" && !wayland_named) continue;
    if (!drivers.empty()) drivers += ',';
    drivers += driver;
  }
  if (drivers.empty()) return false;
  SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  return true;
}

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  if (!choose_video_drivers()) return fail("no hay ningún sistema de ventanas", ErrorKind::Io);
  // Windows then reports sizes and positions in physical pixels, and the scale comes from the
  // monitor's DPI; elsewhere the hint is ignored.
  SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
  // The picture is drawn in software already: the window system's own framebuffer shows it
  // without loading a 3D driver to upload it as a texture.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Before the window system comes up: SDL chains its own handler to this one, and puts this
  // one back when it shuts down, which is when a late wake-up's error is read.
  tolerate_late_wakeups();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail(SDL_GetError(), ErrorKind::Io);
  const Uint32 wake_type = SDL_RegisterEvents(1);
  if (wake_type == static_cast<Uint32>(-1)) {
    std::string reason = SDL_GetError();
    SDL_Quit();
    return fail(reason.empty() ? std::string("no quedan tipos de evento libres") : reason,
                ErrorKind::Io);
  }
  return std::unique_ptr<EventLoop>(std::make_unique<SdlEventLoop>(wake_type));
}

}  // namespace kalondra::window

#if defined(__SANITIZE_ADDRESS__)
// SDL opens D-Bus at start and, as a library that may share it, never shuts it down: its global
// allocations outlive every program with a window. Only the leak checker reads this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
#endif
