#include "identity/pins.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/scratch.h"

namespace kalondra::identity {
namespace {

using kalondra::testing::ScratchFolder;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PinFile, AFirstMeetingIsRememberedAndFoundAgain) {
  ScratchFolder dir;
  const auto path = beside_identity(dir.path() / "sub" / "identity.json", kKnownDevicesFile);
  EXPECT_EQ(path, dir.path() / "sub" / "known_devices.txt");
  PinFile pins(path);
  EXPECT_EQ(pins.find("123456789").value(), std::nullopt);  // no file yet

  ASSERT_TRUE(pins.remember({"123456789", "KEY1", {}}));
  ASSERT_TRUE(pins.remember({"555", "KEY2", {"cpace"}}));
  EXPECT_EQ(read_all(path), "123456789 KEY1\n555 KEY2 cpace\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "known_devices.tmp"));

  const auto found = PinFile(path).find("555").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "KEY2");
  EXPECT_TRUE(found->has_mark("cpace"));
}

TEST(PinFile, ReplacingAnEntryKeepsTheUsersOtherLines) {
  ScratchFolder dir;
  const auto path = dir.path() / "known_devices.txt";
  write_all(path,
            "# mis equipos\n"
            "\n"
            "123 OLD\n"
            "garbage\n"
            "123 SHADOWED\n"
            "456 OTHER cpace");  // no final line feed
  PinFile pins(path);
  EXPECT_EQ(pins.find("123").value()->value, "OLD");  // the first line counts
  EXPECT_EQ(pins.find("garbage").value(), std::nullopt);
  EXPECT_EQ(pins.find("#").value(), std::nullopt);

  ASSERT_TRUE(pins.remember({"123", "NEW", {"cpace"}}));
  EXPECT_EQ(read_all(path),
            "# mis equipos\n\n123 NEW cpace\ngarbage\n123 SHADOWED\n456 OTHER cpace\n");
}

TEST(PinFile, RefusesWhatCouldNotBeReadBack) {
  ScratchFolder dir;
  PinFile pins(dir.path() / "known_devices.txt");
  for (const PinEntry& bad :
       {PinEntry{"", "KEY", {}}, PinEntry{"1 2", "KEY", {}}, PinEntry{"1", "K\nEY", {}},
        PinEntry{"#1", "KEY", {}}, PinEntry{"1", "KEY", {""}}}) {
    EXPECT_FALSE(pins.remember(bad)) << bad.name << "/" << bad.value;
  }
  EXPECT_FALSE(std::filesystem::exists(pins.path()));
}

TEST(PinFile, SessionsRememberingAtOnceLoseNothing) {
  ScratchFolder dir;
  PinFile pins(dir.path() / "known_viewers.txt");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&pins, i] {
      for (int j = 0; j < 10; ++j) {
        ASSERT_TRUE(pins.remember({std::to_string(i * 100 + j), "K", {}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(parse_pins(read_all(pins.path())).size(), 80u);
}

}  // namespace
}  // namespace kalondra::identity
