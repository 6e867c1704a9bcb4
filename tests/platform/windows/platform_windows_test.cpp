// The Windows backend on its own ground: the profile's known folders (under wine, the prefix's
// drive_c), drives that do not exist, and command lines turned from UTF-16 into UTF-8.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf8.h"
#include "support/windows/run_program.h"

namespace kalondra::platform {
namespace {

std::wstring user_name() {
  wchar_t name[256];
  DWORD size = 256;
  return ::GetUserNameW(name, &size) ? std::wstring(name) : std::wstring();
}

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(KnownFolders, AreTheProfilesAppData) {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  ASSERT_NE(profile, nullptr) << "USERPROFILE no está definida";
  auto roaming = roaming_config_home();
  auto local = local_data_home();
  ASSERT_TRUE(roaming && local);
  EXPECT_EQ(roaming->native(), std::wstring(profile) + L"\\AppData\\Roaming");
  EXPECT_EQ(local->native(), std::wstring(profile) + L"\\AppData\\Local");
  EXPECT_TRUE(std::filesystem::is_directory(*roaming));
  EXPECT_TRUE(std::filesystem::is_directory(*local));
}

// Under wine the folders are C:\users\<user>\AppData\…, which is $WINEPREFIX/drive_c/users/…
// on the Linux side (reached from here through Z:, wine's drive for /): a file written through
// one name is read back through the other.
TEST(KnownFolders, UnderWineLieInThePrefixsDriveC) {
  if (!under_wine()) GTEST_SKIP() << "no corre bajo wine";
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || *prefix != '/') GTEST_SKIP() << "WINEPREFIX no indica el prefijo";
  const std::wstring user = user_name();
  ASSERT_FALSE(user.empty());
  const std::pair<std::optional<std::filesystem::path>, const wchar_t*> folders[] = {
      {roaming_config_home(), L"Roaming"}, {local_data_home(), L"Local"}};
  std::random_device random;
  for (const auto& [folder, name] : folders) {
    ASSERT_TRUE(folder) << name;
    EXPECT_EQ(folder->native(), L"C:\\users\\" + user + L"\\AppData\\" + name);
    const std::string marker = "kalondra-marca-" + std::to_string(random());
    ASSERT_TRUE(write_file(*folder / marker, marker));
    const auto unix_side = path_from_utf8(std::string("Z:") + prefix + "/drive_c/users/") / user /
                           L"AppData" / name / marker;
    auto back = read_file(unix_side);
    EXPECT_TRUE(back && back->has_value() && **back == marker) << path_text(unix_side);
    std::filesystem::remove(*folder / marker);
  }
}

TEST(Files, AMissingDriveIsAMissingFile) {
  const DWORD drives = ::GetLogicalDrives();
  int letter = 25;  // Z: is usually wine's; look from Y: down for a free letter
  while (letter >= 3 && (drives & (1u << letter)) != 0) --letter;
  if (letter < 3) GTEST_SKIP() << "no queda ninguna letra de unidad libre";
  const std::wstring path = std::wstring(1, static_cast<wchar_t>(L'A' + letter)) +
                            L":\\qoru\\kalondra\\config\\identity.json";
  auto missing = read_file(path);
  ASSERT_TRUE(missing) << missing.error().one_line();
  EXPECT_FALSE(missing->has_value());
}

// The command line is UTF-16; each argument comes out as UTF-8, and an unpaired surrogate as
// its own three bytes (ill-formed UTF-8, for the argument checks to refuse).
TEST(ProgramArguments, ComeFromTheUtf16CommandLine) {
  const auto probe = kalondra::testing::beside_this_program(L"platform_arguments_probe.exe");
  ASSERT_TRUE(std::filesystem::exists(probe)) << path_text(probe);
  struct Case {
    const char* what;
    std::wstring command_line;
    std::vector<std::string> arguments;
    bool valid = true;
  };
  const Case cases[] = {
      {"none", L"", {}},
      {"plain words", L"--host  --server x:1", {"--host", "--server", "x:1"}},
      {"quoted and escaped", L"\"dos palabras\" a\\\"b \"\"", {"dos palabras", "a\"b", ""}},
      {"outside ASCII", L"ñandú € λ 東", {"ñandú", "€", "λ", "東"}},
      {"a surrogate pair", L"\xD83D\xDE00", {"\xF0\x9F\x98\x80"}},
      {"an unpaired high surrogate", L"a\xD800z", {"a\xED\xA0\x80z"}, false},
      {"an unpaired low surrogate", L"\xDC00", {"\xED\xB0\x80"}, false},
      {"a pair the wrong way round", L"\xDE00\xD83D", {"\xED\xB8\x80\xED\xA0\xBD"}, false},
      {"a high surrogate at the end", L"ok \xDBFF", {"ok", "\xED\xAF\xBF"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = kalondra::testing::run_program(probe, c.command_line);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0u);
    std::string expected;
    for (const auto& argument : c.arguments) {
      for (unsigned char byte : argument) {
        static const char* digits = "0123456789abcdef";
        expected += digits[byte >> 4];
        expected += digits[byte & 15];
      }
      expected += '\n';
    }
    EXPECT_EQ(run.output, expected);
    bool all_valid = true;
    for (const auto& argument : c.arguments) all_valid = all_valid && is_valid_utf8(argument);
    EXPECT_EQ(all_valid, c.valid);  // the case itself says what the checks will make of it
  }
}

}  // namespace
}  // namespace kalondra::platform
