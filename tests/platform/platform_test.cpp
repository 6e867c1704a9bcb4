#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "support/scratch.h"
#include "support/system.h"

namespace kalondra::platform {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"opción — acceso · ok", true},
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xff", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"a\x80", false},  // lone continuation byte
      {"\xE2\x82", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << printable(text);
  }
}

TEST(Utf8, PrintableEscapesBadBytesAndControls) {
  EXPECT_EQ(printable("-x"), "-x");
  EXPECT_EQ(printable("ñ\xff"), "ñ\\xFF");
  EXPECT_EQ(printable("a\nb\x1b[2J"), "a\\x0Ab\\x1B[2J");
  EXPECT_EQ(printable("\xED\xA0\x80"), "\\xED\\xA0\\x80");
}

TEST(Random, FillsWithFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
  fill_random(std::span<std::uint8_t>());  // nothing asked, nothing done
}

// Every byte asked for is filled, up to the last one, whatever the size: a run of 16 zero
// bytes anywhere (odds about 2^-128 per place) means part of the buffer was left as it was.
TEST(Random, FillsTheWholeBuffer) {
  for (std::size_t size : {1u, 17u, 4096u, 1u << 20}) {
    std::vector<std::uint8_t> bytes(size, 0);
    bool one_nonzero = false;
    for (int round = 0; round < 8 && !one_nonzero; ++round) {
      fill_random(bytes);
      one_nonzero = std::any_of(bytes.begin(), bytes.end(), [](auto v) { return v != 0; });
    }
    EXPECT_TRUE(one_nonzero) << size;
    if (size < 16) continue;
    const std::vector<std::uint8_t> zeros(16, 0);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), zeros.begin(), zeros.end()), bytes.end())
        << size;
  }
}

using kalondra::testing::StdStream;

TEST(Console, MissingOrClosedStreamsAreSilentlyIgnored) {
  using namespace kalondra::testing;
  prepare_process();
  accept_stop_signals();  // this test process takes Ctrl-C as before
  with_stream_missing(StdStream::Out, [] { write_stdout("nadie escucha\n"); });
  with_stream_missing(StdStream::Err, [] { write_stderr("nadie escucha\n"); });
  // The reader went away: on Linux the write would raise SIGPIPE, on Windows it fails.
  with_reader_gone(StdStream::Out, [] { write_stdout("tubería rota\n"); });
  with_reader_gone(StdStream::Err, [] { write_stderr("tubería rota\n"); });
}

// What is written reaches the stream byte for byte: no code page, no line-end translation.
TEST(Console, WritesTheBytesAsGiven) {
  using namespace kalondra::testing;
  const std::string text(
      "a\0b\n\xC3\xB1"
      "and\xC3\xBA \xE2\x82\xAC \xF0\x9F\x98\x80\r\n\xFF",
      24);
  EXPECT_EQ(captured_output(StdStream::Err, [&] { write_stderr(text); }), text);
  EXPECT_EQ(captured_output(StdStream::Out, [&] { write_stdout(text); }), text);
  const std::string big(40000, 'x');  // a long write arrives whole
  EXPECT_EQ(captured_output(StdStream::Out, [&] { write_stdout(big); }), big);
}

TEST(Files, MissingFilesAreNotErrors) {
  kalondra::testing::ScratchFolder dir;
  kalondra::testing::write_text(dir / "plain", "x");
  for (const auto& path : {dir / "identity.json", dir / "nowhere" / "identity.json",
                           dir / "plain" / "identity.json"}) {  // the last: a file on the way
    auto missing = read_file(path);
    ASSERT_TRUE(missing) << path << ": " << missing.error().one_line();
    EXPECT_FALSE(missing->has_value()) << path;
  }
  EXPECT_FALSE(read_file(dir.path()));  // a folder exists but is no file
}

TEST(Files, WritersTruncateAndReadBackExactly) {
  kalondra::testing::ScratchFolder dir;
  const std::string text("{\r\n\0\xC3\xB1}", 7);
  for (auto* writer : {&write_file, &write_private_file}) {
    const auto path = dir / "f.json";
    kalondra::testing::write_text(path, std::string(5000, 'o'));  // longer than the new content
    ASSERT_TRUE(writer(path, text));
    auto back = read_file(path);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, text);
    ASSERT_TRUE(writer(path, ""));
    EXPECT_EQ(read_file(path)->value(), "");
  }
}

TEST(Files, ReplaceMovesTheNewFileOverTheOld) {
  kalondra::testing::ScratchFolder dir;
  const auto from = dir / "identity.tmp", to = dir / "identity.json";
  kalondra::testing::write_text(from, "nuevo");
  kalondra::testing::write_text(to, "viejo y más largo");
  ASSERT_TRUE(replace_file(from, to));
  EXPECT_EQ(kalondra::testing::read_text(to), "nuevo");
  EXPECT_FALSE(std::filesystem::exists(from));

  kalondra::testing::write_text(from, "primero");  // no file there yet
  ASSERT_TRUE(replace_file(from, dir / "otro.json"));
  EXPECT_EQ(kalondra::testing::read_text(dir / "otro.json"), "primero");

  // A folder that is not empty cannot be replaced; the source stays where it was.
  kalondra::testing::write_text(from, "tercero");
  std::filesystem::create_directories(dir / "carpeta" / "dentro");
  EXPECT_FALSE(replace_file(from, dir / "carpeta"));
  EXPECT_EQ(kalondra::testing::read_text(from), "tercero");
  EXPECT_FALSE(replace_file(dir / "no-existe", to));
  EXPECT_EQ(kalondra::testing::read_text(to), "nuevo");
}

TEST(Files, CreateFoldersMakesEveryMissingParent) {
  kalondra::testing::ScratchFolder dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_folders(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(create_folders(deep));  // already there
  kalondra::testing::write_text(dir / "plain", "x");
  EXPECT_FALSE(create_folders(dir / "plain"));
  EXPECT_FALSE(create_folders(dir / "plain" / "sub"));
}

// What a key file's mode tells of who else may read it.
TEST(Files, ReadableByOthersFollowsTheOthersReadBitOnly) {
  kalondra::testing::ScratchFolder dir;
  const auto path = dir / "clave";
  kalondra::testing::write_text(path, "x");
  using std::filesystem::perms;
  const std::pair<perms, bool> cases[] = {
      {perms::owner_read | perms::owner_write, false},
      {perms::owner_read | perms::group_read,
       false},  // a group of the service's is the owner's choice
      {perms::owner_read | perms::group_read | perms::others_read, true},
      {perms::others_read, true},
      {perms::owner_all | perms::others_write, false},
  };
  for (const auto& [mode, open_to_all] : cases) {
    std::filesystem::permissions(path, mode);
    auto got = readable_by_others(path);
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ(*got, open_to_all && kalondra::testing::has_posix_modes())
        << static_cast<unsigned>(mode);
  }
  std::filesystem::permissions(path, perms::owner_read | perms::owner_write);
  if (kalondra::testing::has_posix_modes()) {
    EXPECT_FALSE(readable_by_others(dir / "no-existe"));
  }
}

TEST(Process, StatsDescribeThisProcess) {
  const double before = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  // Some CPU time, memory and an open file of our own, so that each has something to show.
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + static_cast<std::uint64_t>(i);
  std::vector<char> touched(16 << 20, 1);
  kalondra::testing::ScratchFolder dir;
  std::ofstream held(dir / "abierto");

  const ProcessStats first = process_stats();
  ASSERT_TRUE(first.cpu_seconds && first.resident_bytes && first.start_time);
  EXPECT_GT(*first.cpu_seconds, 0.0);
  EXPECT_GE(*first.resident_bytes, touched.size());
#ifndef _WIN32  // wine keeps no count of handles
  ASSERT_TRUE(first.open_files);
#endif
  if (first.open_files) {
    EXPECT_GE(*first.open_files, 3u);  // the standard streams and `held` at least
  }
  EXPECT_LE(*first.start_time, before + 1);
  EXPECT_GT(*first.start_time, before - 24 * 3600) << "started within the last day";
  if (first.max_open_files && first.open_files) {
    EXPECT_GE(*first.max_open_files, *first.open_files);
  }
  if (first.virtual_bytes) {
    EXPECT_GE(*first.virtual_bytes, *first.resident_bytes);
  }

  held.close();
  for (int i = 0; i < 20'000'000; ++i) spin = spin + static_cast<std::uint64_t>(i);
  const ProcessStats second = process_stats();
  ASSERT_TRUE(second.cpu_seconds && second.start_time);
  EXPECT_GE(*second.cpu_seconds, *first.cpu_seconds) << "a counter never goes back";
  EXPECT_NEAR(*second.start_time, *first.start_time, 0.02) << "the start does not move";
}

}  // namespace
}  // namespace kalondra::platform
