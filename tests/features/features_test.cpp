#include "features/features.h"

#include <gtest/gtest.h>

#include "support/system.h"

namespace kalondra::features {
namespace {

TEST(FeatureListTest, ParsesBlankSeparatedNamesIntoOneNormalForm) {
  struct Case {
    std::string text;
    List expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"vp9", {"vp9"}},
      {"vp9 cpace", {"cpace", "vp9"}},
      {"  vp9   vp9 cpace ", {"cpace", "vp9"}},
      // Not names: upper case, other punctuation, too long; the rest of the list survives.
      {"VP9 vp9 a_b x.y " + std::string(33, 'a') + " control-de-imagen",
       {"control-de-imagen", "vp9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.expected);
  }
  EXPECT_EQ(format({"cpace", "vp9"}), "cpace vp9");
  EXPECT_EQ(parse(format({"cpace", "vp9"})), (List{"cpace", "vp9"}));
}

TEST(FeatureListTest, AHugeListIsCutShort) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "f" + std::to_string(i) + " ";
  const List list = parse(text);
  EXPECT_LE(list.size(), kMaxNames);
  std::string long_text = std::string(kMaxText, ' ') + "vp9";
  EXPECT_TRUE(parse(long_text).empty());  // past the readable length
}

TEST(FeatureAgreementTest, OnOnlyWhenBothListsNameIt) {
  struct Case {
    const char* name;
    List own;
    std::optional<List> peer;
    List on;
  };
  const std::vector<Case> cases = {
      {"peer offers the same", {"vp9"}, List{"vp9"}, {"vp9"}},
      {"no list learned", {"vp9"}, std::nullopt, {}},
      {"peer sent an empty list", {"vp9"}, List{}, {}},
      {"we offer nothing", {}, List{"vp9"}, {}},
      {"peer offers more than we know", {"vp9"}, List{"teleport", "vp9"}, {"vp9"}},
      {"a name we offer but do not implement", {"teleport"}, List{"teleport"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Agreement a = agree(c.own, c.peer, Side::Caller);
    EXPECT_EQ(a.on, c.on);
    EXPECT_EQ(a.binding.empty(), c.on.empty());
    EXPECT_EQ(a.has(kVp9), !c.on.empty());
  }
}

TEST(FeatureAgreementTest, BothEndsBindTheSameListsOnlyWhenTheServerPassedThemOnUnchanged) {
  const List viewer = {"vp9"};
  const List host = {"cpace", "vp9"};
  const Agreement at_viewer = agree(viewer, host, Side::Caller);
  const Agreement at_host = agree(host, viewer, Side::Callee);
  EXPECT_EQ(at_viewer, at_host);
  EXPECT_EQ(at_viewer.binding, "caller:vp9|callee:cpace vp9");

  // The server told the viewer that the host offers less than it does: both still turn VP9 on,
  // but they bind different lists, so their keys differ.
  const Agreement fooled = agree(viewer, List{"vp9"}, Side::Caller);
  EXPECT_EQ(fooled.on, at_host.on);
  EXPECT_NE(fooled.binding, at_host.binding);
}

TEST(FeatureOfferTest, TheEnvironmentReplacesTheOffer) {
  using testing::set_environment;
  set_environment("KALONDRA_FEATURES", std::nullopt);
  EXPECT_EQ(offered(), (List{"clipboard", "control-de-imagen", "cpace", "vp9"}));
  set_environment("KALONDRA_FEATURES", "ninguna");
  EXPECT_TRUE(offered().empty());
#ifndef _WIN32  // Windows keeps no empty variable
  set_environment("KALONDRA_FEATURES", "");
  EXPECT_TRUE(offered().empty());
#endif
  set_environment("KALONDRA_FEATURES", "vp9 otra");
  EXPECT_EQ(offered(), (List{"otra", "vp9"}));
  set_environment("KALONDRA_FEATURES", std::nullopt);
}

}  // namespace
}  // namespace kalondra::features
