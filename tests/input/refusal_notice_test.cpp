#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "input/refusal_notice.h"

namespace kalondra::input {
namespace {

TEST(RefusalNoticeTest, ARunOfTheSameRefusalIsSaidOnceUntilAnEventGetsThrough) {
  const Error elevated(kHigherRightsWindow, ErrorKind::Denied);
  const Error locked(kSecureDesktop, ErrorKind::Denied);
  const std::string say_elevated =
      std::string("no se pudo aplicar la entrada: ") + kHigherRightsWindow;
  const std::string say_locked = std::string("no se pudo aplicar la entrada: ") + kSecureDesktop;
  using Outcomes = std::vector<std::optional<Error>>;
  using Lines = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    Outcomes outcomes;  // one per event: why it did not arrive, nothing when it did
    Lines lines;        // what each one writes
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"everything arrives", {std::nullopt, std::nullopt}, {none, none}},
      {"pointer moves over a window with more rights",
       {elevated, elevated, elevated, elevated},
       {say_elevated, none, none, none}},
      {"said again after it worked in between",
       {elevated, elevated, std::nullopt, elevated, elevated},
       {say_elevated, none, none, say_elevated, none}},
      {"the lock screen after the elevated window",
       {elevated, locked, locked},
       {say_elevated, say_locked, none}},
      {"back and forth between two causes",
       {locked, elevated, locked},
       {say_locked, say_elevated, say_locked}},
      {"a refusal with its chain",
       {Error("rechazado").context("aplicando"), Error("rechazado").context("aplicando")},
       {"no se pudo aplicar la entrada: aplicando: rechazado", none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.outcomes.size(), c.lines.size());
    RefusalNotice notice;
    Lines written;
    for (const auto& outcome : c.outcomes) written.push_back(notice.after(outcome));
    EXPECT_EQ(written, c.lines);
  }
}

TEST(RefusalNoticeTest, TheWindowInFrontOutranksUsOnlyWithAHigherLevel) {
  constexpr std::uint32_t kLow = 0x1000, kMedium = 0x2000, kHigh = 0x3000, kSystem = 0x4000;
  struct Case {
    std::optional<std::uint32_t> foreground, own;
    bool outranks;
  };
  const Case cases[] = {
      {kMedium, kMedium, false},
      {kHigh, kMedium, true},
      {kMedium, kHigh, false},
      {kSystem, kHigh, true},
      {kMedium, kLow, true},
      {kHigh, kHigh, false},
      {std::nullopt, kMedium, true},   // a token we may not read: more rights than ours
      {std::nullopt, kHigh, true},     // e.g. a protected or system process
      {std::nullopt, kSystem, false},  // the system itself reads every token it may reach
      {kHigh, std::nullopt, false},    // our own level unknown: nothing to compare
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delante " << (c.foreground ? *c.foreground : 0u)
                                    << ", nosotros " << (c.own ? *c.own : 0u));
    EXPECT_EQ(foreground_outranks(c.foreground, c.own), c.outranks);
  }
}

}  // namespace
}  // namespace kalondra::input
