#include "identity/recent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "identity/pins.h"
#include "support/scratch.h"
#include "support/system.h"

namespace kalondra::identity {
namespace {

using kalondra::testing::ScratchFolder;
using Ids = std::vector<std::string>;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RecentDevices, ReadsOnlyDeviceIdsEachOnceAndAtMostFive) {
  using namespace std::literals;
  struct Case {
    std::string_view text;
    Ids ids;
  };
  const Case cases[] = {
      {"", {}},
      {"215194422\n", {"215194422"}},
      {"215194422", {"215194422"}},  // no final line feed
      {"  215194422 \r\n\t777\n", {"215194422", "777"}},
      {"1\n2\n1\n3\n", {"1", "2", "3"}},  // a repeat counts once, where it came first
      {"1\n2\n3\n4\n5\n6\n7\n", {"1", "2", "3", "4", "5"}},
      // Damaged and foreign lines are skipped: comments, words, a password-looking pair,
      // an ID too long for the form, signs and non-ASCII digits, blank lines.
      {"# recientes\n12a\n215194422 K7QX2M\n1234567890123\n-5\n٣\n\n\n42\n", {"42"}},
      {"123456789012\n", {"123456789012"}},
      {"\x00\xff\n9\n"sv, {"9"}},  // bytes of no text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_recent_devices(c.text), c.ids) << c.text;
  }
  // Repeats do not take a place among the five.
  EXPECT_EQ(parse_recent_devices("1\n1\n1\n1\n1\n2\n3\n4\n5\n6\n"), (Ids{"1", "2", "3", "4", "5"}));
}

TEST(RecentDevices, TheLatestComesFirstWithoutRepeatsAndTheOldestGoes) {
  ScratchFolder dir;
  const auto path = beside_identity(dir.path() / "config" / "identity.json", kRecentDevicesFile);
  EXPECT_EQ(path, dir.path() / "config" / "recent_devices.txt");
  RecentDevices recent(path);
  EXPECT_EQ(recent.list().value(), Ids{});  // no file yet

  for (const char* id : {"111", "222", "333"}) ASSERT_TRUE(recent.remember(id));
  EXPECT_EQ(recent.list().value(), (Ids{"333", "222", "111"}));
  EXPECT_EQ(read_all(path), "333\n222\n111\n");

  ASSERT_TRUE(recent.remember("111"));  // again: moves to the front, once
  EXPECT_EQ(recent.list().value(), (Ids{"111", "333", "222"}));
  ASSERT_TRUE(recent.remember("111"));
  EXPECT_EQ(recent.list().value(), (Ids{"111", "333", "222"}));

  for (const char* id : {"444", "555", "666"}) ASSERT_TRUE(recent.remember(id));
  EXPECT_EQ(RecentDevices(path).list().value(), (Ids{"666", "555", "444", "111", "333"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "recent_devices.tmp"));
}

TEST(RecentDevices, ADamagedFileIsCleanedAtTheNextChange) {
  ScratchFolder dir;
  const auto path = dir.path() / "recent_devices.txt";
  std::ofstream(path, std::ios::binary) << "basura\n22\n# nota\n22\n33 x\n11\n";
  RecentDevices recent(path);
  EXPECT_EQ(recent.list().value(), (Ids{"22", "11"}));
  ASSERT_TRUE(recent.remember("11"));
  EXPECT_EQ(read_all(path), "11\n22\n");
}

TEST(RecentDevices, RefusesWhatIsNotADeviceIdAndLeavesTheFile) {
  ScratchFolder dir;
  RecentDevices recent(dir.path() / "recent_devices.txt");
  ASSERT_TRUE(recent.remember("215194422"));
  for (const char* bad : {"", "12 34", "1\n2", "abc", "1234567890123", "#1"}) {
    EXPECT_FALSE(recent.remember(bad)) << bad;
  }
  EXPECT_EQ(read_all(recent.path()), "215194422\n");
}

TEST(RecentDevices, AnUnreadableFileIsAnErrorNotAnEmptyList) {
  ScratchFolder dir;
  const auto path = dir.path() / "recent_devices.txt";
  std::filesystem::create_directory(path);  // something that cannot be read as a file
  RecentDevices recent(path);
  EXPECT_FALSE(recent.list());
  EXPECT_FALSE(recent.remember("1"));
}

TEST(RecentDevices, TheFileIsPrivateAsTheIdentity) {
  if (!kalondra::testing::has_posix_modes()) {
    GTEST_SKIP() << "los ficheros de este sistema no tienen permisos POSIX";
  }
  ScratchFolder dir;
  RecentDevices recent(dir.path() / "nueva" / "recent_devices.txt");
  ASSERT_TRUE(recent.remember("215194422"));
  const auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() &
                                 std::filesystem::perms::all);
  };
  EXPECT_EQ(mode(recent.path()), 0600u);
  EXPECT_EQ(mode(dir.path() / "nueva"), 0700u);
  // A file a user widened is private again after the next change.
  std::filesystem::permissions(recent.path(), static_cast<std::filesystem::perms>(0644));
  ASSERT_TRUE(recent.remember("1"));
  EXPECT_EQ(mode(recent.path()), 0600u);
}

}  // namespace
}  // namespace kalondra::identity
