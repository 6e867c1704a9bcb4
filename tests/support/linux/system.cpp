/*
 * Linux side of the test helpers that alter process-wide state: environment variables and the
 * standard output and error descriptors. The three stream helpers differ only in what they put in
 * place of the descriptor while the callback runs: a pipe, nothing, or a pipe without a reader.
 */
#include "support/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace kalondra::testing {
namespace {

int descriptor(StdStream which) { return which == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Runs `write` with descriptor `fd` replaced by `replacement` (or closed when it is -1).
void with_fd(int fd, int replacement, const std::function<void()>& write) {
  const int saved = ::dup(fd);
  if (replacement < 0) {
    ::close(fd);
  } else {
    ::dup2(replacement, fd);
  }
  // The callback must flush whatever it buffers before returning, or that text goes to the
  // restored descriptor.
  write();
  ::dup2(saved, fd);
  ::close(saved);
}

}  // namespace

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool has_posix_modes() { return true; }

std::string captured_output(StdStream which, const std::function<void()>& write) {
  int fds[2];
  if (::pipe(fds) != 0) return "(sin tubería)";
  // Nothing reads until the callback returns, so its output must fit in the pipe's buffer or the
  // write blocks.
  with_fd(descriptor(which), fds[1], write);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  return out;
}

void with_stream_missing(StdStream which, const std::function<void()>& write) {
  // With the number free, a file opened inside the callback may be given it.
  with_fd(descriptor(which), -1, write);
}

void with_reader_gone(StdStream which, const std::function<void()>& write) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::close(fds[0]);  // a write now raises SIGPIPE unless the process ignores it
  with_fd(descriptor(which), fds[1], write);
  ::close(fds[1]);
}

bool running_under_wine() { return false; }

}  // namespace kalondra::testing
