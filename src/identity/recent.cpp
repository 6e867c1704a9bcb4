#include "identity/recent.h"

#include <algorithm>

#include "base/fill.h"
#include "identity/identity.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace kalondra::identity {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_device_id(std::string_view id) {
  return !id.empty() && id.size() <= 12 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> parse_recent_devices(std::string_view text) {
  std::vector<std::string> ids;
  while (!text.empty() && ids.size() < kRecentDevicesKept) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (is_device_id(line) && std::find(ids.begin(), ids.end(), line) == ids.end()) {
      ids.emplace_back(line);
    }
  }
  return ids;
}

std::vector<std::string> with_recent(const std::vector<std::string>& earlier, std::string_view id) {
  std::vector<std::string> ids{std::string(id)};
  for (const auto& old : earlier) {
    if (ids.size() == kRecentDevicesKept) break;
    if (old != id) ids.push_back(old);
  }
  return ids;
}

RecentDevices::RecentDevices(std::filesystem::path path) : path_(std::move(path)) {}

Result<std::vector<std::string>> RecentDevices::list() const {
  auto content = platform::read_file(path_);
  if (!content) {
    return std::unexpected(
        std::move(content.error()).context(fill("leyendo {}", platform::path_text(path_))));
  }
  return parse_recent_devices(content->value_or(std::string()));
}

Result<> RecentDevices::remember(std::string_view id) {
  if (!is_device_id(id)) return fail("ID de equipo no válido para " + platform::path_text(path_));
  std::lock_guard lock(changing_);
  auto earlier = list();
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  std::string text;
  for (const auto& kept : with_recent(*earlier, id)) text += kept + "\n";
  return save_private_text(path_, text);
}

}  // namespace kalondra::identity
