// Which Control and Alt keys are the host's and which make AltGr, from the strokes as the window
// systems deliver them: Windows with its own left Control before the right Alt, X with a right
// Alt that is ISO_Level3_Shift or a mode key of its own.

#include "window/alt_gr.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kalondra::window {
namespace {

using Role = AltGrTracker::Role;
constexpr auto kOwn = Role::Own;
constexpr auto kAltGr = Role::AltGr;

struct Step {
  ModifierStroke stroke;
  std::optional<ModifierStroke> next;  // the key event queued behind it, a modifier's
  Role role;                           // what the stroke is
  bool chord;                          // Control or Alt held as itself afterwards
  bool withdrawn = false;              // the left Control sent before turns out the system's
};

ModifierStroke down(ModifierKey key, std::optional<std::uint32_t> time = std::nullopt) {
  return {key, true, time};
}
ModifierStroke up(ModifierKey key, std::optional<std::uint32_t> time = std::nullopt) {
  return {key, false, time};
}

constexpr auto kLCtrl = ModifierKey::LeftControl;
constexpr auto kRCtrl = ModifierKey::RightControl;
constexpr auto kLAlt = ModifierKey::LeftAlt;
constexpr auto kRAlt = ModifierKey::RightAlt;
constexpr auto kMode = ModifierKey::Mode;

TEST(AltGrTracker, TellsAltGrFromControlAndAlt) {
  struct Case {
    const char* what;
    bool layout_alt_gr;  // the layout's right Alt is AltGr
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"Windows: AltGr is the system's left Control and the right Alt at one time",
       true,
       {{down(kLCtrl, 500), down(kRAlt, 500), kAltGr, false},
        {down(kRAlt, 500), std::nullopt, kAltGr, false},
        // Held, both repeat in pairs; released, the system's Control goes up first.
        {down(kLCtrl, 530), down(kRAlt, 530), kAltGr, false},
        {down(kRAlt, 530), std::nullopt, kAltGr, false},
        {up(kLCtrl, 560), up(kRAlt, 560), kAltGr, false},
        {up(kRAlt, 560), std::nullopt, kAltGr, false}}},
      {"Windows: the right Alt released before the system's Control",
       true,
       {{down(kLCtrl, 10), down(kRAlt, 10), kAltGr, false},
        {down(kRAlt, 10), std::nullopt, kAltGr, false},
        {up(kRAlt, 90), up(kLCtrl, 90), kAltGr, false},
        {up(kLCtrl, 90), std::nullopt, kAltGr, false}}},
      {"Windows: the right Alt queued too late, the system's Control is withdrawn",
       true,
       {{down(kLCtrl, 500), std::nullopt, kOwn, true},
        {down(kRAlt, 500), std::nullopt, kAltGr, false, true},
        {down(kLCtrl, 530), down(kRAlt, 530), kAltGr, false},
        {down(kRAlt, 530), std::nullopt, kAltGr, false},
        {up(kLCtrl, 560), up(kRAlt, 560), kAltGr, false},
        {up(kRAlt, 560), std::nullopt, kAltGr, false}}},
      {"Windows: a left Control the user pressed comes at another time",
       true,
       {{down(kLCtrl, 100), std::nullopt, kOwn, true},
        {down(kRAlt, 180), std::nullopt, kAltGr, false},  // Control and AltGr: AltGr wins
        {up(kRAlt, 250), std::nullopt, kAltGr, true},
        {up(kLCtrl, 300), std::nullopt, kOwn, false}}},
      {"Windows: a left Control with the right Alt queued behind it at another time",
       true,
       {{down(kLCtrl, 100), down(kRAlt, 101), kOwn, true}}},
      {"Windows: a left Control followed by the right Alt going up is the user's",
       true,
       {{down(kLCtrl, 100), up(kRAlt, 100), kOwn, true}}},
      {"without AltGr on the layout, the left Control and the right Alt are both the host's",
       false,
       {{down(kLCtrl, 700), down(kRAlt, 700), kOwn, true},
        {down(kRAlt, 700), std::nullopt, kOwn, true},
        {up(kRAlt, 800), std::nullopt, kOwn, true},
        {up(kLCtrl, 810), std::nullopt, kOwn, false}}},
      {"no times known (X): nothing pairs, the right Alt alone is AltGr",
       true,
       {{down(kLCtrl), down(kRAlt), kOwn, true},
        {down(kRAlt), std::nullopt, kAltGr, false},
        {up(kRAlt), std::nullopt, kAltGr, true},
        {up(kLCtrl), std::nullopt, kOwn, false}}},
      {"X: ISO_Level3_Shift on the right Alt",
       true,
       {{down(kRAlt), std::nullopt, kAltGr, false},
        {down(kRAlt), std::nullopt, kAltGr, false},
        {up(kRAlt), std::nullopt, kAltGr, false}}},
      {"X: a mode key is AltGr on any layout",
       false,
       {{down(kMode), std::nullopt, kAltGr, false},
        {down(kLAlt), std::nullopt, kOwn, false},
        {up(kMode), std::nullopt, kAltGr, true},
        {up(kLAlt), std::nullopt, kOwn, false}}},
      {"Control and Alt on the left make a chord",
       true,
       {{down(kLCtrl, 1), down(kLAlt, 1), kOwn, true},
        {down(kLAlt, 1), std::nullopt, kOwn, true},
        {up(kLCtrl, 2), std::nullopt, kOwn, true},
        {up(kLAlt, 3), std::nullopt, kOwn, false}}},
      {"the right Control is always the host's",
       true,
       {{down(kRCtrl, 5), down(kRAlt, 5), kOwn, true},
        {down(kRAlt, 5), std::nullopt, kAltGr, false},
        {up(kRAlt, 6), std::nullopt, kAltGr, true},
        {up(kRCtrl, 7), std::nullopt, kOwn, false}}},
      {"a release never seen going down is the host's",
       true,
       {{up(kRAlt, 9), std::nullopt, kOwn, false}, {up(kLCtrl, 9), std::nullopt, kOwn, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AltGrTracker tracker;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(tracker.stroke(s.stroke, s.next, [&] { return c.layout_alt_gr; }), s.role)
          << "paso " << i;
      EXPECT_EQ(tracker.chord_held(), s.chord) << "paso " << i;
      EXPECT_EQ(tracker.take_withdrawn_control(), s.withdrawn) << "paso " << i;
    }
  }
}

// The layout is asked only about a right Alt going down, or a left Control that may be the
// system's: every other key costs no question to the window system.
TEST(AltGrTracker, AsksTheLayoutOnlyWhenItMatters) {
  AltGrTracker tracker;
  int asked = 0;
  auto layout = [&] {
    ++asked;
    return true;
  };
  tracker.stroke(down(kLAlt, 1), down(kRAlt, 1), layout);
  tracker.stroke(down(kLCtrl, 2), std::nullopt, layout);
  tracker.stroke(down(kLCtrl, 2), down(kRAlt, 3), layout);  // a repeat: nothing new
  tracker.stroke(up(kLCtrl, 4), up(kRAlt, 4), layout);
  tracker.stroke(down(kMode), std::nullopt, layout);
  EXPECT_EQ(asked, 0);
  tracker.stroke(down(kRAlt, 5), std::nullopt, layout);
  tracker.stroke(down(kLCtrl, 6), down(kRAlt, 6), layout);
  EXPECT_EQ(asked, 2);
}

TEST(AltGrTracker, ResetForgetsWhatWasHeld) {
  AltGrTracker tracker;
  const auto alt_gr = [] { return true; };
  tracker.stroke(down(kLCtrl, 1), down(kRAlt, 1), alt_gr);
  tracker.stroke(down(kRAlt, 1), std::nullopt, alt_gr);
  tracker.reset();
  EXPECT_FALSE(tracker.chord_held());
  // A later press is judged afresh: this Control is the user's.
  EXPECT_EQ(tracker.stroke(down(kLCtrl, 40), std::nullopt, alt_gr), kOwn);
  EXPECT_TRUE(tracker.chord_held());
}

}  // namespace
}  // namespace kalondra::window
