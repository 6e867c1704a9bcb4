#include "base/error.h"

#include <gtest/gtest.h>

#include "base/fill.h"

namespace kalondra {
namespace {

TEST(ErrorTest, RendersChainOnOneLineAndOnSeveral) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string one_line;
    std::string multi_line;
  };
  const Case cases[] = {
      {{"sin causa"}, "sin causa", "sin causa"},
      {{"conectando con el servidor de encuentro", "no se pudo resolver x:1"},
       "conectando con el servidor de encuentro: no se pudo resolver x:1",
       "conectando con el servidor de encuentro\n\nCaused by:\n    no se pudo resolver x:1"},
      {{"a", "b", "c"}, "a: b: c", "a\n\nCaused by:\n    0: b\n    1: c"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e.context(*it);
    EXPECT_EQ(e.one_line(), c.one_line);
    EXPECT_EQ(e.multi_line(), c.multi_line);
  }
}

TEST(ErrorTest, NumbersOfTenOrMoreCausesStayRightAligned) {
  Error e("c11");
  for (int i = 10; i >= 0; --i) e.context(fill("c{}", i));
  const std::string text = e.multi_line();
  EXPECT_NE(text.find("\n    9: c10\n   10: c11"), std::string::npos) << text;
}

TEST(ErrorTest, ContextKeepsTheRootKind) {
  Result<int> r = fail("restablecido", ErrorKind::Reset);
  r = with_context(std::move(r), "leyendo del flujo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Reset);
  EXPECT_EQ(r.error().outermost(), "leyendo del flujo");
  EXPECT_EQ(r.error().root(), "restablecido");
}

TEST(FillTest, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill("mensaje demasiado largo ({} bytes)", 16385),
            "mensaje demasiado largo (16385 bytes)");
  EXPECT_EQ(fill("{}x{} a {} fps{}", 1920, 1080u, std::uint8_t{10}, ""), "1920x1080 a 10 fps");
  EXPECT_EQ(fill("fotograma-{:04}.jpg", 7), "fotograma-0007.jpg");
  EXPECT_EQ(fill("fotograma-{:04}.jpg", 12345), "fotograma-12345.jpg");
  EXPECT_EQ(fill("sin huecos"), "sin huecos");
}

}  // namespace
}  // namespace kalondra
