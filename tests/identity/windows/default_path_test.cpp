// Where the identity lives by default on Windows: in the roaming AppData folder of the user's
// profile, below qoru\kalondra\config.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "identity/identity.h"
#include "platform/platform.h"

namespace kalondra::identity {
namespace {

TEST(DefaultIdentityPath, IsInTheProfilesRoamingAppData) {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  ASSERT_NE(profile, nullptr) << "USERPROFILE no está definida";
  const std::filesystem::path roaming = std::filesystem::path(profile) / L"AppData" / L"Roaming";

  auto path = default_identity_path();
  ASSERT_TRUE(path) << path.error().one_line();
  EXPECT_EQ(path->native(), roaming.native() + L"\\qoru\\kalondra\\config\\identity.json");
  EXPECT_EQ(platform::app_config_folder(roaming).native(),
            roaming.native() + L"\\qoru\\kalondra\\config");
}

}  // namespace
}  // namespace kalondra::identity
