#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/fill.h"
#include "platform/platform.h"

namespace kalondra::platform {
namespace {

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may itself
// hold blanks and parentheses: field 3 (state) comes first.
std::vector<std::string_view> stat_fields(std::string_view stat) {
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// The boot time, Unix seconds ("btime" in /proc/stat).
std::optional<std::uint64_t> boot_time() {
  auto stat = slurp("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("btime ")) return number<std::uint64_t>(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the one reading the folder
}

}  // namespace

Result<bool> readable_by_others(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    return fail(fill("{}: {}", path.string(), std::system_category().message(code)), ErrorKind::Io);
  }
  return (st.st_mode & S_IROTH) != 0;
}

ProcessStats process_stats() {
  ProcessStats out;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (auto stat = slurp("/proc/self/stat"); stat && ticks > 0) {
    // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize) and 24 (rss), counted from 1.
    const auto fields = stat_fields(*stat);
    auto field = [&](std::size_t n) -> std::optional<std::uint64_t> {
      if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
      return number<std::uint64_t>(fields[n - 3]);
    };
    const auto user = field(14), system = field(15);
    if (user && system) out.cpu_seconds = static_cast<double>(*user + *system) / ticks;
    const auto started = field(22);
    if (const auto boot = boot_time(); started && boot) {
      out.start_time = static_cast<double>(*boot) + static_cast<double>(*started) / ticks;
    }
    out.virtual_bytes = field(23);
    if (const auto rss = field(24); rss && page > 0) out.resident_bytes = *rss * page;
  }
  out.open_files = open_descriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.max_open_files = limit.rlim_cur;
  }
  return out;
}

}  // namespace kalondra::platform
