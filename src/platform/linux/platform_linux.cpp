#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "base/fill.h"
#include "platform/platform.h"

namespace kalondra::platform {
namespace {

std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
  if (auto folder = env_folder(variable)) return folder;
  if (auto home = env_folder("HOME")) return *home / below_home;
  return std::nullopt;
}

Error os_error(int code) { return Error(std::system_category().message(code), ErrorKind::Io); }

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<> write_whole(const std::filesystem::path& path, std::string_view data, mode_t mode,
                     int extra_flags, bool sync) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, mode);
  if (raw < 0) return std::unexpected(os_error(errno));
  UniqueFd fd(raw);
  if ((extra_flags & O_EXCL) != 0 && ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(os_error(errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  int fd_value = fd.release();
  if (::close(fd_value) != 0) return std::unexpected(os_error(errno));
  return {};
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // no stream, or the reader went away: nothing to do
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::filesystem::path> roaming_config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path app_config_folder(const std::filesystem::path& roaming) {
  return roaming / "kalondra";
}

void ensure_sodium() {
  // sodium_init is itself safe to call repeatedly and from several threads; the static keeps
  // the check to one call.
  static const int status = sodium_init();
  if (status < 0) std::abort();
}

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(os_error(errno));
  }
  UniqueFd fd(raw);
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Result<> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno));
  }
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

Result<> write_private_file(const std::filesystem::path& path, std::string_view data) {
  // Always a new file of our own: an old one would keep its mode and owner, and a planted
  // symbolic link would send the content elsewhere.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return write_whole(path, data, 0600, O_EXCL | O_NOFOLLOW, true);
}

Result<> write_file(const std::filesystem::path& path, std::string_view data) {
  return write_whole(path, data, 0644, 0, false);
}

Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

namespace {

sigset_t held_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void prepare_process() {
  const sigset_t held = held_signals();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void accept_stop_signals() {
  const sigset_t held = held_signals();
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

std::optional<int> reload_signal() { return SIGHUP; }

bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace kalondra::platform
