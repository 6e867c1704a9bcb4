#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/utf8.h"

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

// Runs `write` with file descriptor `fd` replaced by `replacement` (or closed when it is -1).
template <class F>
void with_fd(int fd, int replacement, F write) {
  int saved = ::dup(fd);
  ASSERT_GE(saved, 0);
  if (replacement < 0) {
    ::close(fd);
  } else {
    ::dup2(replacement, fd);
  }
  write();
  ::dup2(saved, fd);
  ::close(saved);
}

TEST(Console, MissingOrClosedStreamsAreSilentlyIgnored) {
  prepare_process();
  with_fd(STDOUT_FILENO, -1, [] { write_stdout("nadie escucha\n"); });
  with_fd(STDERR_FILENO, -1, [] { write_stderr("nadie escucha\n"); });

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // the reader went away: the write would raise SIGPIPE
  with_fd(STDOUT_FILENO, pipe_fds[1], [] { write_stdout("tubería rota\n"); });
  ::close(pipe_fds[1]);

  ASSERT_EQ(::pipe(pipe_fds), 0);
  with_fd(STDERR_FILENO, pipe_fds[1], [] { write_stderr(std::string("a\0b\n", 4)); });
  ::close(pipe_fds[1]);
  char got[8] = {};
  EXPECT_EQ(::read(pipe_fds[0], got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), std::string("a\0b\n", 4));
  ::close(pipe_fds[0]);
}

TEST(Files, MissingFilesAreNotErrors) {
  auto missing = read_file("/nonexistent-kalondra/identity.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto under_file = read_file("/etc/hostname/identity.json");  // a file on the way
  ASSERT_TRUE(under_file);
  EXPECT_FALSE(under_file->has_value());
  auto folder = read_file("/");
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace kalondra::platform
