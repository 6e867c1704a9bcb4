// Where the identity lives by default on Linux: below the XDG folders, from the environment.

#include <gtest/gtest.h>

#include <string>

#include "identity/identity.h"
#include "support/scratch.h"

namespace kalondra::identity {
namespace {

using kalondra::testing::EnvOverride;

struct PathCase {
  std::optional<std::string> config_home, data_home, home;
  std::string expected;  // empty: no folder can be determined
};

TEST(DefaultIdentityPath, FollowsTheUserFolders) {
  const PathCase cases[] = {
      {"/x/conf", "/x/data", "/h", "/x/conf/kalondra/identity.json"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/kalondra/identity.json"},
      {"", "", "/h", "/h/.config/kalondra/identity.json"},
      {"/x/conf", "/x/data", std::nullopt, "/x/conf/kalondra/identity.json"},
      {"/x/conf", std::nullopt, std::nullopt, ""},  // the local data folder is missing
      {std::nullopt, "/x/data", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EnvOverride env{
        {"XDG_CONFIG_HOME", c.config_home}, {"XDG_DATA_HOME", c.data_home}, {"HOME", c.home}};
    auto path = default_identity_path();
    if (c.expected.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().one_line(), "no se pudo determinar el directorio de configuración");
    } else {
      ASSERT_TRUE(path) << c.expected;
      EXPECT_EQ(*path, std::filesystem::path(c.expected));
    }
  }
}

}  // namespace
}  // namespace kalondra::identity
