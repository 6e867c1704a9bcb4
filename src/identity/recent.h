#pragma once
// The devices this end connected to last, which the home screen offers for one-click reuse: a
// small text file beside the identity file, one device ID per line, the most recent first. Only
// IDs are kept, never a password.
//
// The program owns the file: lines that are not a device ID (a comment, another program's
// text, a damaged line) and repeats are skipped on reading and dropped at the next change.
// Every change rewrites it atomically and privately, as the identity file is written.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalondra::identity {

inline constexpr std::string_view kRecentDevicesFile = "recent_devices.txt";
inline constexpr std::size_t kRecentDevicesKept = 5;

// A device ID as the connect form takes it: 1 to 12 digits 0-9.
bool is_device_id(std::string_view id);

// The IDs of a file's text, in order: lines that are a device ID (blanks around it allowed),
// each once, at most kRecentDevicesKept.
std::vector<std::string> parse_recent_devices(std::string_view text);

// `id` first, then the earlier IDs without it, at most kRecentDevicesKept.
std::vector<std::string> with_recent(const std::vector<std::string>& earlier, std::string_view id);

class RecentDevices {
 public:
  explicit RecentDevices(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The IDs, most recent first; none while there is no file. An unreadable file is an error.
  Result<std::vector<std::string>> list() const;

  // Puts `id` first and saves. Refuses what is not a device ID.
  Result<> remember(std::string_view id);

 private:
  std::filesystem::path path_;
  std::mutex changing_;
};

}  // namespace kalondra::identity
