#include "window/window_app.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "ui/screens.h"
#include "window/password_form.h"

namespace kalondra::window {
namespace {

namespace asio = boost::asio;
using input::InputEvent;
using ui::Focus;
using ui::Rect;

// Everything queued on a channel, collected by one task on the test's io_context.
template <class T>
class Collector {
 public:
  Collector(asio::io_context& io, ChannelReceiver<T> receiver) {
    asio::co_spawn(
        io,
        [&values = values_, rx = std::move(receiver)]() mutable -> Task<void> {
          while (auto value = co_await rx.receive()) values.push_back(std::move(*value));
        },
        asio::detached);
  }
  std::vector<T> values_;
};

class WindowAppTest : public ::testing::Test {
 protected:
  WindowAppTest() {
    auto commands = make_unbounded_channel<UiCommand>(io_.get_executor());
    auto inputs = make_unbounded_channel<InputEvent>(io_.get_executor());
    commands_.emplace(io_, std::move(commands.receiver));
    inputs_.emplace(io_, std::move(inputs.receiver));
    shared_.input->put(std::move(inputs.sender));
    auto choices = make_unbounded_channel<media::ImageRequest>(io_.get_executor());
    choices_.emplace(io_, std::move(choices.receiver));
    shared_.image_choices->put(std::move(choices.sender));
    app_.emplace("Kalondra", ui::load_font(), shared_, std::move(commands.sender));
  }

  std::vector<UiCommand> commands() {
    io_.poll();
    return std::exchange(commands_->values_, {});
  }
  std::vector<InputEvent> inputs() {
    io_.poll();
    return std::exchange(inputs_->values_, {});
  }
  std::vector<media::ImageRequest> image_choices() {
    io_.poll();
    return std::exchange(choices_->values_, {});
  }

  void set_viewing(bool viewing) {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.viewing = viewing;
  }

  // Draws once so that the screens record their rectangles.
  void draw(std::int32_t width, std::int32_t height) {
    pixels_.assign(std::size_t(width) * std::size_t(height), 0);
    ui::Canvas canvas{pixels_, width, height};
    app_->repaint(canvas);
  }
  std::uint32_t pixel(std::int32_t x, std::int32_t y, std::int32_t width) const {
    return pixels_[std::size_t(y) * std::size_t(width) + std::size_t(x)];
  }

  // The home screen at 640 x 560, scale 1: id field (112, 368, 202, 44), password field
  // (326, 368, 202, 44), connect button (112, 430, 416, 46).
  void home() { draw(640, 560); }

  // The viewer screen at 960 x 566 with a 1920 x 1080 image: the image at (9, 36, 942, 530),
  // the disconnect button at (834, 6, 118, 24).
  void viewer_with_image() {
    set_viewing(true);
    media::Picture image;
    image.width = 1920;
    image.height = 1080;
    image.rgb.assign(std::size_t(1920) * 1080 * 3, 0x40);
    shared_.frames->put(std::move(image));
    draw(960, 566);
  }

  void type(const std::string& text) {
    app_->key(KeyText{text}, true);
    app_->key(KeyText{text}, false);
  }
  void press(input::KeyName key) {
    app_->key(NamedKey{key}, true);
    app_->key(NamedKey{key}, false);
  }
  void click(double x, double y, MouseButton button = MouseButton::Left) {
    app_->pointer_moved(x, y);
    app_->mouse_button(button, true);
    app_->mouse_button(button, false);
  }
  ui::UiStateData state() { return shared_.state->copy(); }
  // Empties both fields and leaves the focus on the id field.
  void clear_form() {
    for (int field = 0; field < 2; ++field) {
      if (app_->focus() != (field == 0 ? Focus::Id : Focus::Password)) press(input::kTab);
      for (int i = 0; i < 20; ++i) press(input::kBackspace);
    }
    press(input::kTab);
  }

  asio::io_context io_;
  Shared shared_;
  std::optional<Collector<UiCommand>> commands_;
  std::optional<Collector<InputEvent>> inputs_;
  std::optional<Collector<media::ImageRequest>> choices_;
  std::optional<WindowApp> app_;
  std::vector<std::uint32_t> pixels_;
};

TEST_F(WindowAppTest, StartsWithTheIdFieldFocusedAndEmptyFields) {
  EXPECT_EQ(app_->title(), "Kalondra");
  EXPECT_EQ(app_->focus(), Focus::Id);
  EXPECT_EQ(app_->scale(), 1.0f);
  EXPECT_EQ(app_->id_field().max_chars, 12u);
  EXPECT_TRUE(app_->id_field().digits_only);
  EXPECT_EQ(app_->password_field().max_chars, 16u);
  EXPECT_FALSE(app_->password_field().digits_only);
}

TEST_F(WindowAppTest, IdFieldTakesDigitsOnlyUpToTwelve) {
  for (const char* c : {"1", "2", "a", "4", " ", "٣"}) type(c);  // U+0663 is no 0-9 digit
  EXPECT_EQ(app_->id_field().text, "124");
  type("1234567890123");  // one text of thirteen digits: the first nine fill it up
  EXPECT_EQ(app_->id_field().text, "124123456789");
  EXPECT_TRUE(app_->password_field().text.empty());
}

TEST_F(WindowAppTest, PasswordFieldStoresTheFullUpperCaseForm) {
  press(input::kTab);
  ASSERT_EQ(app_->focus(), Focus::Password);
  struct Case {
    std::string typed, stored;
  } cases[] = {
      {"abc", "ABC"},
      {"é ñ", "É Ñ"},                // the space is text here, not the space bar
      {"ß", "SS"},                   // one character becomes two
      {"ﬁ", "FI"},                   // ligature
      {"\x01\x7F\u0085\u009F", ""},  // control characters are ignored
      {"7#", "7#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    clear_form();
    press(input::kTab);
    type(c.typed);
    EXPECT_EQ(app_->password_field().text, c.stored);
  }
}

TEST_F(WindowAppTest, SharpSPassesTheLimitByOneAndThenTheFieldIsFull) {
  press(input::kTab);
  type("abcdefghijklmno");  // 15
  type("ß");
  EXPECT_EQ(app_->password_field().text, "ABCDEFGHIJKLMNOSS");  // 17 characters
  type("x");
  type("ß");
  EXPECT_EQ(app_->password_field().text, "ABCDEFGHIJKLMNOSS");
}

TEST_F(WindowAppTest, BackspaceRemovesOneCharacterOfTheFocusedField) {
  type("12");
  press(input::kTab);
  type("aé");
  press(input::kBackspace);  // a two-byte character goes whole
  EXPECT_EQ(app_->password_field().text, "A");
  press(input::kBackspace);
  press(input::kBackspace);  // nothing left: nothing happens
  EXPECT_EQ(app_->password_field().text, "");
  EXPECT_EQ(app_->id_field().text, "12");

  home();
  click(10, 10);  // no focus: Backspace and text change nothing
  ASSERT_EQ(app_->focus(), Focus::None);
  press(input::kBackspace);
  type("5");
  EXPECT_EQ(app_->id_field().text, "12");
}

TEST_F(WindowAppTest, TabCyclesAndTakesAFieldlessFocusToTheId) {
  press(input::kTab);
  EXPECT_EQ(app_->focus(), Focus::Password);
  press(input::kTab);
  EXPECT_EQ(app_->focus(), Focus::Id);
  home();
  click(10, 10);
  ASSERT_EQ(app_->focus(), Focus::None);
  press(input::kTab);
  EXPECT_EQ(app_->focus(), Focus::Id);
}

TEST_F(WindowAppTest, KeysGoingUpAndOtherKeysDoNotEditTheForm) {
  app_->key(KeyText{"1"}, false);
  app_->key(NamedKey{input::kTab}, false);
  app_->key(SpaceBar{}, true);
  app_->key(OtherKey{}, true);
  app_->key(NamedKey{input::kEscape}, true);
  EXPECT_EQ(app_->id_field().text, "");
  EXPECT_EQ(app_->focus(), Focus::Id);
  EXPECT_TRUE(inputs().empty());  // nothing goes to the host while not viewing
}

TEST_F(WindowAppTest, EnterSubmitsTheTrimmedFields) {
  type(" 123 ");  // the spaces are not digits and never reach the id field
  press(input::kTab);
  type(" x\u3000");
  press(input::kEnter);
  EXPECT_EQ(commands(), (std::vector<UiCommand>{Connect{"123", "X"}}));
  // The fields keep their text and the status stays as the driver left it.
  EXPECT_EQ(app_->id_field().text, "123");
  EXPECT_EQ(app_->password_field().text, " X\u3000");
  EXPECT_EQ(state().status, "");
}

TEST_F(WindowAppTest, MissingIdOrPasswordShowsTheFormError) {
  struct Case {
    std::string id, password;
  } cases[] = {{"123", ""}, {"", "x"}, {"", ""}, {"4", "   "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.password);
    {
      std::lock_guard lock(shared_.state->mutex);
      shared_.state->data.status = "";
      shared_.state->data.status_is_error = false;
    }
    clear_form();
    type(c.id);
    press(input::kTab);
    type(c.password);
    app_->take_repaint_request();
    press(input::kEnter);
    EXPECT_TRUE(app_->take_repaint_request());
    EXPECT_EQ(state().status, "Hace falta el ID y la contraseña del otro equipo");
    EXPECT_TRUE(state().status_is_error);
    EXPECT_TRUE(commands().empty());
  }
}

TEST_F(WindowAppTest, ClicksOnTheHomeScreenMoveTheFocusOrSubmit) {
  home();
  struct Case {
    double x, y;
    Focus focus;
  } cases[] = {
      {112, 368, Focus::Id},    // the field's corner
      {320, 390, Focus::None},  // the gap between the fields
      {326, 411.9, Focus::Password}, {313, 400, Focus::Id},
      {527, 368, Focus::Password},   {528, 368, Focus::None},  // one past the password field
      {300, 300, Focus::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    app_->pointer_moved(c.x, c.y);
    app_->mouse_button(MouseButton::Right, true);
    EXPECT_EQ(app_->focus(), c.focus);
  }
  // A release anywhere changes nothing.
  app_->pointer_moved(112, 368);
  app_->mouse_button(MouseButton::Left, false);
  EXPECT_EQ(app_->focus(), Focus::None);

  type("9");  // no focus: ignored
  click(200, 390);
  type("9");
  click(400, 390);
  type("k");
  click(112 + 415, 430 + 45);  // the connect button's last pixel
  EXPECT_EQ(commands(), (std::vector<UiCommand>{Connect{"9", "K"}}));
  EXPECT_EQ(app_->focus(), Focus::Password);  // submitting leaves the focus alone
}

TEST_F(WindowAppTest, PointerOverTheImageSendsMoves) {
  viewer_with_image();
  struct Case {
    double x, y;
    std::optional<input::Move> move;
  } cases[] = {
      {9, 36, input::Move{0, 0}},
      {9 + 942, 36 + 530, input::Move{65535, 65535}},  // the right and bottom edges, included
      {9 + 943, 36 + 530, std::nullopt},               // one pixel further
      {9 + 942, 36 + 531, std::nullopt},
      {8.5, 100, std::nullopt},
      {9 + 471, 36 + 265, input::Move{32767, 32767}},  // 0.5 of 65535, truncated
      {9 + 942.0 / 3, 36, input::Move{21845, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    app_->pointer_moved(c.x, c.y);
    std::vector<InputEvent> expected;
    if (c.move) expected.push_back(*c.move);
    EXPECT_EQ(inputs(), expected);
  }
}

TEST_F(WindowAppTest, NoMovesWithoutAnImageRectangleOrOffTheViewer) {
  set_viewing(true);
  draw(960, 566);  // no image yet: the rectangle stays empty
  app_->pointer_moved(0, 0);
  app_->pointer_moved(100, 100);
  EXPECT_TRUE(inputs().empty());

  viewer_with_image();
  set_viewing(false);  // the session ended; the rectangle is stale
  app_->pointer_moved(100, 100);
  app_->wheel(WheelLines{0, 1});
  click(100, 100);
  EXPECT_TRUE(inputs().empty());

  // Back to viewing while the next session waits for its first image: the old place counts.
  set_viewing(true);
  shared_.frames->clear();
  draw(960, 566);
  app_->pointer_moved(9, 36);
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Move{0, 0}}));
}

TEST_F(WindowAppTest, ButtonsWhileViewing) {
  viewer_with_image();
  inputs();
  struct Case {
    double x, y;
    MouseButton button;
    std::vector<InputEvent> events;
    std::vector<UiCommand> commands;
  } cases[] = {
      {100, 100, MouseButton::Left, {input::Button{0, true}, input::Button{0, false}}, {}},
      {100, 100, MouseButton::Right, {input::Button{1, true}, input::Button{1, false}}, {}},
      {100, 100, MouseButton::Middle, {input::Button{2, true}, input::Button{2, false}}, {}},
      {100, 100, MouseButton::Other, {}, {}},
      {9 + 942, 300, MouseButton::Left, {}, {}},  // just outside the image
      {8, 300, MouseButton::Left, {}, {}},
      {834, 6, MouseButton::Left, {}, {Disconnect{}}},  // press only; no button for the host
      {834 + 117, 6 + 23, MouseButton::Right, {}, {Disconnect{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    app_->pointer_moved(c.x, c.y);
    inputs();  // the move, if any
    app_->take_repaint_request();
    app_->mouse_button(c.button, true);
    app_->mouse_button(c.button, false);
    EXPECT_EQ(inputs(), c.events);
    EXPECT_EQ(commands(), c.commands);
    EXPECT_FALSE(app_->take_repaint_request());
  }
}

TEST_F(WindowAppTest, WheelWhileViewing) {
  set_viewing(true);
  struct Case {
    WheelDelta delta;
    std::optional<input::Wheel> wheel;
  } cases[] = {
      {WheelLines{0, 1}, input::Wheel{0, 1}},
      {WheelLines{0, -1}, input::Wheel{0, -1}},
      {WheelLines{1, 0}, input::Wheel{1, 0}},
      {WheelLines{0, 1.0 / 3}, std::nullopt},  // a third of a notch
      {WheelLines{-0.99, 0.99}, std::nullopt},
      {WheelLines{-1.5, 2.7}, input::Wheel{-1, 2}},
      {WheelLines{1e9, -1e9}, input::Wheel{32767, -32768}},
      {WheelLines{std::nan(""), 1}, input::Wheel{0, 1}},
      {WheelPixels{0, 120}, input::Wheel{0, 3}},
      {WheelPixels{0, 39}, std::nullopt},
      {WheelPixels{-80, 40}, input::Wheel{-2, 1}},
  };
  for (const Case& c : cases) {
    app_->focus_lost();  // each case from no fraction left over
    app_->wheel(c.delta);
    std::vector<InputEvent> expected;
    if (c.wheel) expected.push_back(*c.wheel);
    EXPECT_EQ(inputs(), expected);
  }
  // Fractions add up, in lines and in pixels alike, until they make a whole notch.
  app_->focus_lost();
  app_->wheel(WheelLines{0, 0.5});
  app_->wheel(WheelPixels{0, 20});
  app_->wheel(WheelLines{-0.25, 0});
  app_->wheel(WheelPixels{-30, 0});
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Wheel{0, 1}, input::Wheel{-1, 0}}));
}

TEST_F(WindowAppTest, KeysWhileViewingGoToTheHost) {
  set_viewing(true);
  for (std::uint8_t code = input::kEnter; code <= input::kF12; ++code) {
    if (code == input::kF1 + 10) continue;  // F11 is the window's own (full screen)
    app_->key(NamedKey{static_cast<input::KeyName>(code)}, true);
    app_->key(NamedKey{static_cast<input::KeyName>(code)}, false);
    EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Key{code, true}, input::Key{code, false}}));
  }
  app_->key(SpaceBar{}, true);
  app_->key(SpaceBar{}, false);
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Char{U' ', true}, input::Char{U' ', false}}));
  type("aé€");  // one Char per character, down and then up
  EXPECT_EQ(inputs(),
            (std::vector<InputEvent>{input::Char{U'a', true}, input::Char{U'é', true},
                                     input::Char{U'€', true}, input::Char{U'a', false},
                                     input::Char{U'é', false}, input::Char{U'€', false}}));
  app_->key(OtherKey{}, true);
  app_->key(OtherKey{}, false);
  EXPECT_TRUE(inputs().empty());
  // The form stays as it was: Enter does not submit, text does not type.
  press(input::kEnter);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(app_->id_field().text, "");
}

TEST_F(WindowAppTest, InputIsDroppedWhenTheSlotIsEmpty) {
  viewer_with_image();
  inputs();
  shared_.input->clear();
  type("a");
  app_->pointer_moved(100, 100);
  click(100, 100);
  app_->wheel(WheelLines{0, 1});
  EXPECT_TRUE(inputs().empty());
  click(834, 6);  // the disconnect button still works
  EXPECT_EQ(commands(), (std::vector<UiCommand>{Disconnect{}}));
}

TEST_F(WindowAppTest, RepaintRequests) {
  EXPECT_FALSE(app_->take_repaint_request());
  app_->key(OtherKey{}, false);
  EXPECT_TRUE(app_->take_repaint_request());
  EXPECT_FALSE(app_->take_repaint_request());
  app_->wake(UiEvent::NewFrame);
  EXPECT_TRUE(app_->take_repaint_request());
  app_->wake(UiEvent::StateChanged);
  EXPECT_TRUE(app_->take_repaint_request());
  app_->scale_changed(1.5f);
  EXPECT_TRUE(app_->take_repaint_request());
  EXPECT_EQ(app_->scale(), 1.5f);
  app_->pointer_moved(3, 4);
  app_->wheel(WheelLines{0, 1});
  EXPECT_FALSE(app_->take_repaint_request());
  app_->mouse_button(MouseButton::Left, false);  // a release on the home screen
  EXPECT_FALSE(app_->take_repaint_request());
  app_->mouse_button(MouseButton::Left, true);
  EXPECT_TRUE(app_->take_repaint_request());
}

TEST_F(WindowAppTest, NothingStaysDownOnTheHost) {
  viewer_with_image();
  inputs();
  using input::Button;
  using input::Char;
  using input::Key;
  // Pressed on the image, released over the bar, over the disconnect button or off the window:
  // the release goes all the same. A release whose press was never sent still goes nowhere.
  for (const auto& [x, y] :
       {std::pair{500.0, 10.0}, std::pair{840.0, 10.0}, std::pair{-5.0, 700.0}}) {
    app_->pointer_moved(100, 100);
    inputs();
    app_->mouse_button(MouseButton::Left, true);
    app_->pointer_moved(x, y);
    app_->mouse_button(MouseButton::Left, false);
    std::vector<InputEvent> sent = inputs();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), InputEvent(Button{0, true}));
    EXPECT_EQ(sent.back(), InputEvent(Button{0, false}));
    EXPECT_TRUE(commands().empty());
  }
  app_->pointer_moved(500, 10);
  app_->mouse_button(MouseButton::Right, false);
  EXPECT_TRUE(inputs().empty());

  // Focus lost with Control, c and the middle button down: all of them come up, once.
  app_->key(NamedKey{input::kControl}, true);
  app_->key(KeyText{"c"}, true);
  app_->pointer_moved(100, 100);
  app_->mouse_button(MouseButton::Middle, true);
  inputs();
  app_->focus_lost();
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{Char{U'c', false}, Key{input::kControl, false},
                                               Button{2, false}}));
  app_->focus_lost();
  EXPECT_TRUE(inputs().empty());

  // "Desconectar" with Shift and a held right button: the releases go before the command.
  app_->key(NamedKey{input::kShift}, true);
  app_->mouse_button(MouseButton::Right, true);
  inputs();
  app_->pointer_moved(840, 10);
  app_->mouse_button(MouseButton::Left, true);
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{Key{input::kShift, false}, Button{1, false}}));
  EXPECT_EQ(commands(), (std::vector<UiCommand>{Disconnect{}}));
  app_->mouse_button(MouseButton::Left, false);
  app_->mouse_button(MouseButton::Right, false);  // already released on the host
  EXPECT_TRUE(inputs().empty());
}

// Alt+F4 closes the window before F4 comes: Alt and a held button are released on the close
// request, once; nothing else goes.
TEST_F(WindowAppTest, ClosingTheWindowReleasesWhatIsDownOnTheHost) {
  viewer_with_image();
  app_->key(NamedKey{input::kAlt}, true);
  app_->pointer_moved(100, 100);
  app_->mouse_button(MouseButton::Left, true);
  app_->key(KeyText{"x", false, true}, true);
  inputs();
  app_->closing();
  EXPECT_EQ(inputs(),
            (std::vector<InputEvent>{input::Char{U'x', false}, input::Key{input::kAlt, false},
                                     input::Button{0, false}}));
  app_->closing();
  EXPECT_TRUE(inputs().empty());
  EXPECT_TRUE(commands().empty());
}

// Control+V in a field types the clipboard's text, which the field's rules filter as they do
// typed text; other shortcuts type nothing in the form.
TEST_F(WindowAppTest, ControlVPastesTheClipboardUnderTheFieldsRules) {
  std::string clipboard;
  app_->set_clipboard([&clipboard] { return clipboard; });
  auto paste = [&](const char* key = "v") {
    app_->key(KeyText{key, true, false}, true);
    app_->key(KeyText{key, true, false}, false);
  };
  struct Case {
    bool password;
    std::string clipboard, stored;
  } cases[] = {
      {false, "123 456-789", "123456789"},
      {false, "1234567890123456", "123456789012"},  // the id field's limit
      {true, "abc\n\t\x7F\u0085ß", "ABCSS"},        // upper case, control characters dropped
      {true, "passwordfortytwochars", "PASSWORDFORTYTWO"},
      {true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clipboard);
    clear_form();
    if (c.password) press(input::kTab);
    clipboard = c.clipboard;
    paste();
    EXPECT_EQ((c.password ? app_->password_field() : app_->id_field()).text, c.stored);
  }

  clear_form();
  press(input::kTab);
  clipboard = "x";
  type("a");
  paste("V");                                  // with Shift held too
  app_->key(KeyText{"c", true, false}, true);  // Control+C
  app_->key(KeyText{"v", false, true}, true);  // Alt+V
  app_->key(KeyText{"v", true, true}, true);   // Control+Alt+V
  EXPECT_EQ(app_->password_field().text, "AX");
  app_->set_clipboard({});  // no clipboard: nothing
  paste();
  EXPECT_EQ(app_->password_field().text, "AX");
  EXPECT_TRUE(inputs().empty());

  // While viewing, Control+V is the host's: the key's character goes there, not the clipboard.
  viewer_with_image();
  inputs();
  app_->set_clipboard([&clipboard] { return clipboard; });
  paste();
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Char{U'v', true}, input::Char{U'v', false}}));
}

TEST_F(WindowAppTest, AScaleReadAgainRepaintsOnlyWhenItChanged) {
  app_->scale_changed(1.0f);
  EXPECT_FALSE(app_->take_repaint_request());
  app_->scale_changed(2.0f);
  EXPECT_TRUE(app_->take_repaint_request());
  app_->scale_changed(2.0f);
  EXPECT_FALSE(app_->take_repaint_request());
  EXPECT_EQ(app_->scale(), 2.0f);
}

TEST_F(WindowAppTest, RepaintDrawsTheScreenTheViewingFlagChooses) {
  home();
  EXPECT_EQ(pixel(112, 430, 640), ui::palette::kAccent);  // the connect button
  viewer_with_image();
  EXPECT_EQ(pixel(835, 7, 960), ui::palette::kError);  // the disconnect button
  EXPECT_EQ(pixel(500, 300, 960), 0x404040u);          // the image

  // At scale 1.5 the home screen's lengths grow with it.
  set_viewing(false);
  app_->scale_changed(1.5f);
  draw(960, 840);
  click(960 / 2, 10);
  type("3");
  EXPECT_EQ(app_->id_field().text, "");  // the click left the fields: no focus
  const Rect id = app_->id_field().rect;
  EXPECT_EQ(id.h, 66);
  click(id.x + 1, id.y + 1);
  type("3");
  EXPECT_EQ(app_->id_field().text, "3");
}

TEST_F(WindowAppTest, WhileWatchedTheStopButtonEndsTheSharingAndTheFormRests) {
  home();
  type("12");
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.host_sessions[1] = ui::Watcher{"987654321", "14:03", true, "123 456"};
  }
  home();
  // Where the fields and "Conectar" were, nothing is hit; the stop button is where "Conectar" was.
  click(213, 390);
  EXPECT_EQ(app_->focus(), Focus::None);
  click(112 + 415, 430 + 45);
  EXPECT_EQ(commands(), (std::vector<UiCommand>{StopSharing{}}));
  EXPECT_TRUE(app_->take_repaint_request());
  // Typing does not reach the hidden form, and Enter sends nothing.
  press(input::kTab);
  type("34");
  press(input::kEnter);
  EXPECT_EQ(app_->id_field().text, "12");
  EXPECT_TRUE(commands().empty());

  // Once nobody watches, the form is back as it was left.
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.host_sessions.clear();
  }
  home();
  click(112 + 415, 430 + 45);
  EXPECT_EQ(state().status, "Hace falta el ID y la contraseña del otro equipo");
  EXPECT_TRUE(commands().empty());
  click(213, 390);
  type("3");
  EXPECT_EQ(app_->id_field().text, "123");
}

TEST(PasswordForm, TellsWhatTheFieldCannotType) {
  struct Case {
    const char* password;
    PasswordObstacles found;
  };
  const auto with = [](auto set) {
    PasswordObstacles o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"K7QX2M", {}},
      {"CLAVE-1", {}},
      {"ÑANDÚ", {}},  // capitals of other letters than A to Z type as they are
      {"SS", {}},
      {"ABCDEFGHJKMNPQRS", {}},  // 16: the field's limit
      {"Clave-1", with([](auto& o) { o.lower_case = true; })},
      {"ß", with([](auto& o) { o.lower_case = true; })},
      {"\u01C5X", with([](auto& o) { o.other_case = true; })},  // a title-case letter
      {"DOS PALABRAS", with([](auto& o) { o.blanks = true; })},
      {" ABC", with([](auto& o) { o.blanks = true; })},
      {"ABC\u00A0", with([](auto& o) { o.blanks = true; })},  // trimmed by the form
      {"AB\tC", with([](auto& o) { o.controls = true; })},
      {"ABCDEFGHJKMNPQRST", with([](auto& o) { o.too_long = true; })},
      {"", with([](auto& o) { o.empty = true; })},
      {"  ", with([](auto& o) { o.empty = o.blanks = true; })},
      {"abc def", with([](auto& o) { o.lower_case = o.blanks = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const PasswordObstacles found = password_form_obstacles(c.password);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(found.any(), !(c.found == PasswordObstacles{}));
  }
}

constexpr auto kF11 = static_cast<input::KeyName>(input::kF1 + 10);

// F11 enters and leaves full screen, Escape leaves it; neither reaches the host for that, and a
// held key acts once. Everything else goes to the host as before.
TEST_F(WindowAppTest, F11AndEscapeTurnFullScreenOnAndOffWithoutReachingTheHost) {
  viewer_with_image();
  inputs();
  EXPECT_FALSE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::nullopt);

  app_->key(NamedKey{kF11}, true);
  EXPECT_TRUE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(true));
  EXPECT_EQ(app_->take_full_screen_change(), std::nullopt);  // once
  EXPECT_TRUE(app_->take_repaint_request());
  app_->key(NamedKey{kF11}, true);  // the key repeats while held
  app_->key(NamedKey{kF11}, true);
  app_->key(NamedKey{kF11}, false);
  EXPECT_TRUE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::nullopt);
  EXPECT_TRUE(inputs().empty());

  type("a");  // other keys go on reaching the host
  press(input::kF12);
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Char{U'a', true}, input::Char{U'a', false},
                                               input::Key{input::kF12, true},
                                               input::Key{input::kF12, false}}));

  app_->key(NamedKey{input::kEscape}, true);
  EXPECT_FALSE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(false));
  app_->key(NamedKey{input::kEscape}, true);  // held on: not a second Escape, nor the host's
  app_->key(NamedKey{input::kEscape}, false);
  EXPECT_TRUE(inputs().empty());

  // In the window, Escape is the host's again, and F11 toggles both ways.
  press(input::kEscape);
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Key{input::kEscape, true},
                                               input::Key{input::kEscape, false}}));
  press(kF11);
  press(kF11);
  EXPECT_FALSE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(false));
  EXPECT_TRUE(inputs().empty());

  // An Escape that went down to the host in the window comes up there, full screen or not.
  app_->key(NamedKey{input::kEscape}, true);
  press(kF11);
  app_->key(NamedKey{input::kEscape}, false);
  EXPECT_TRUE(app_->full_screen());
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Key{input::kEscape, true},
                                               input::Key{input::kEscape, false}}));
}

TEST_F(WindowAppTest, NoFullScreenOffTheViewerAndNoneLeftOnceTheSessionEnds) {
  home();
  press(kF11);
  EXPECT_FALSE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::nullopt);

  viewer_with_image();
  app_->key(NamedKey{kF11}, true);  // and held on as the session ends
  ASSERT_TRUE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(true));
  app_->wake(UiEvent::NewFrame);  // still viewing
  EXPECT_TRUE(app_->full_screen());
  set_viewing(false);  // the session ended: the driver says so
  app_->wake(UiEvent::StateChanged);
  EXPECT_FALSE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(false));
  app_->key(NamedKey{kF11}, false);
  // The next session's F11 is a press of its own.
  viewer_with_image();
  app_->key(NamedKey{kF11}, true);
  EXPECT_TRUE(app_->full_screen());
  EXPECT_TRUE(inputs().empty());
}

// The viewer at 960 x 566 has the disconnect button at (834, 6, 118, 24) and the full-screen
// button left of it at (794, 6, 32, 24). In full screen at 1920 x 1080 the 1920 x 1080 image
// takes the whole canvas; the bar shows over it once the pointer reaches the top edge.
TEST_F(WindowAppTest, TheBarsButtonAndTheTopEdgeInFullScreen) {
  viewer_with_image();
  EXPECT_EQ(app_->bar().full_screen, (Rect{794, 6, 32, 24}));
  inputs();
  click(800, 10);
  EXPECT_TRUE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(true));
  EXPECT_TRUE(inputs().empty());
  EXPECT_TRUE(commands().empty());

  draw(1920, 1080);  // the window system made the window as large as the screen
  EXPECT_FALSE(app_->bar_shown());
  EXPECT_EQ(app_->bar().disconnect, Rect{});
  EXPECT_EQ(app_->bar().full_screen, Rect{});
  EXPECT_EQ(pixel(10, 10, 1920), 0x404040u);  // the image, to the top

  // Pointer coordinates map onto the whole image: corners and centre.
  struct Case {
    double x, y;
    input::Move move;
  };
  for (const Case& c : {Case{960, 540, {32767, 32767}}, Case{1920, 1080, {65535, 65535}},
                        Case{1919, 300, {65500, 18204}}}) {
    app_->pointer_moved(c.x, c.y);
    EXPECT_EQ(inputs(), (std::vector<InputEvent>{c.move})) << c.x << "," << c.y;
  }
  // Clicks where the bar would be go to the host while it is hidden.
  app_->take_repaint_request();
  app_->pointer_moved(1800, 20);
  EXPECT_FALSE(app_->take_repaint_request());
  app_->mouse_button(MouseButton::Left, true);
  app_->mouse_button(MouseButton::Left, false);
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Move{61439, 1213}, input::Button{0, true},
                                               input::Button{0, false}}));
  EXPECT_TRUE(app_->full_screen());

  // The top edge shows the bar; the move still reaches the host.
  app_->pointer_moved(1000, 0);
  EXPECT_TRUE(app_->bar_shown());
  EXPECT_TRUE(app_->take_repaint_request());
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Move{34132, 0}}));
  draw(1920, 1080);
  EXPECT_EQ(pixel(10, 10, 1920), ui::palette::kPanel);
  EXPECT_EQ(app_->bar().disconnect, (Rect{1794, 6, 118, 24}));
  EXPECT_EQ(app_->bar().full_screen, (Rect{1754, 6, 32, 24}));
  // Along the bar it stays; a click on its empty part goes nowhere.
  app_->pointer_moved(400, 30);
  EXPECT_TRUE(app_->bar_shown());
  EXPECT_FALSE(app_->take_repaint_request());
  inputs();
  app_->mouse_button(MouseButton::Left, true);
  app_->mouse_button(MouseButton::Left, false);
  EXPECT_TRUE(inputs().empty());
  // Below the bar it hides again.
  app_->pointer_moved(400, 36);
  EXPECT_FALSE(app_->bar_shown());
  EXPECT_TRUE(app_->take_repaint_request());
  draw(1920, 1080);
  EXPECT_EQ(app_->bar().disconnect, Rect{});
  EXPECT_EQ(app_->bar().full_screen, Rect{});

  // Shown again, its button leaves full screen.
  app_->pointer_moved(1760, 0);
  draw(1920, 1080);
  inputs();
  click(1760, 10);
  EXPECT_FALSE(app_->full_screen());
  EXPECT_EQ(app_->take_full_screen_change(), std::optional<bool>(false));
  EXPECT_EQ(inputs(), (std::vector<InputEvent>{input::Move{60073, 606}}));  // no button
  EXPECT_TRUE(commands().empty());

  // "Desconectar" in the bar over the image in full screen.
  press(kF11);
  draw(1920, 1080);
  app_->pointer_moved(1850, 0);
  draw(1920, 1080);
  click(1850, 10);
  EXPECT_EQ(commands(), (std::vector<UiCommand>{Disconnect{}}));
}

TEST_F(WindowAppTest, ARecentDeviceFillsTheIdField) {
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.recent_devices = {"215194422", "42"};
  }
  type("999");
  home();
  const auto chips = app_->recent_chips();
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[1].id, "42");
  click(chips[1].rect.x + 2, chips[1].rect.y + 2);
  EXPECT_EQ(app_->id_field().text, "42");  // replaced, not added to
  EXPECT_EQ(app_->focus(), Focus::Password);
  EXPECT_TRUE(commands().empty());
  type("k7");
  press(input::kEnter);
  EXPECT_EQ(commands(), (std::vector<UiCommand>{Connect{"42", "K7"}}));
  // Just beside a chip is no chip.
  click(chips[0].rect.x + chips[0].rect.w + 1, chips[0].rect.y + 2);
  EXPECT_EQ(app_->id_field().text, "42");
  EXPECT_EQ(app_->focus(), Focus::None);
}

TEST(FullUpperCase, UsesTheFullMapping) {
  struct Case {
    char32_t c;
    std::string upper;
  } cases[] = {
      {U'a', "A"},
      {U'Z', "Z"},
      {U'7', "7"},
      {U'\u00DF', "SS"},                  // sharp s
      {U'\u0149', "\u02BCN"},             // n preceded by apostrophe
      {U'\uFB03', "FFI"},                 // ligature ffi
      {U'\u0390', "\u0399\u0308\u0301"},  // three characters from one
      {U'\u0131', "I"},                   // dotless i
      {U'i', "I"},                        // the same everywhere, whatever the user's language
      {U'\u01C6', "\u01C4"},
      {U'\uFFFD', "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(full_upper_case(c.c), c.upper);
  }
}

TEST_F(WindowAppTest, APressOnAnImageControlSendsItsChoiceAndNothingToTheHost) {
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.image_controls = media::ImageState{
        media::ImagePreset::Balanced, 0, {{"Pantalla 1", 1920, 1080}, {"Pantalla 2", 800, 600}}};
  }
  viewer_with_image();
  // The last control is the second monitor, ending 8 pixels left of the full-screen button.
  ASSERT_EQ(app_->bar().full_screen, (ui::Rect{794, 6, 32, 24}));
  ASSERT_EQ(app_->bar().image_controls.size(), 5u);
  EXPECT_EQ(app_->bar().image_controls.back().rect.x + app_->bar().image_controls.back().rect.w,
            786);
  click(780, 18);
  click(780, 18, MouseButton::Right);
  EXPECT_EQ(image_choices(),
            (std::vector<media::ImageRequest>{media::MonitorChoice{1}, media::MonitorChoice{1}}));
  EXPECT_TRUE(inputs().empty());
  EXPECT_TRUE(commands().empty());
  app_->pointer_moved(780, 18);
  app_->mouse_button(MouseButton::Left, false);  // a release alone sends nothing
  click(790, 18);                                // the gap before the full-screen button
  EXPECT_TRUE(image_choices().empty());
  EXPECT_TRUE(inputs().empty());

  // Without the image control the bar has nothing there to press.
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.image_controls.reset();
  }
  draw(960, 566);
  EXPECT_TRUE(app_->bar().image_controls.empty());
  click(780, 18);
  EXPECT_TRUE(image_choices().empty());
}

}  // namespace
}  // namespace kalondra::window
