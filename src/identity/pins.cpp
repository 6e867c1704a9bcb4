#include "identity/pins.h"

#include <algorithm>

#include "base/fill.h"
#include "identity/identity.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace kalondra::identity {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<PinEntry> parse_line(std::string_view line) {
  auto parts = words(line);
  if (parts.size() < 2 || parts[0].front() == '#') return std::nullopt;
  PinEntry entry{std::string(parts[0]), std::string(parts[1]), {}};
  for (std::size_t i = 2; i < parts.size(); ++i) entry.marks.emplace_back(parts[i]);
  return entry;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool is_word(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), is_blank);
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    return std::unexpected(
        std::move(content.error()).context(fill("leyendo {}", platform::path_text(path))));
  }
  return content->value_or(std::string());
}

}  // namespace

std::filesystem::path beside_identity(const std::filesystem::path& identity_path,
                                      std::string_view name) {
  return identity_path.parent_path() / platform::path_from_utf8(name);
}

bool PinEntry::has_mark(std::string_view mark) const {
  return std::find(marks.begin(), marks.end(), mark) != marks.end();
}

std::vector<PinEntry> parse_pins(std::string_view text) {
  std::vector<PinEntry> entries;
  for (auto line : lines(text)) {
    if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

PinFile::PinFile(std::filesystem::path path) : path_(std::move(path)) {}

Result<std::optional<PinEntry>> PinFile::find(std::string_view name) const {
  auto text = read_text(path_);
  if (!text) return std::unexpected(std::move(text.error()));
  for (auto& entry : parse_pins(*text)) {
    if (entry.name == name) return std::optional<PinEntry>(std::move(entry));
  }
  return std::optional<PinEntry>();
}

Result<> PinFile::remember(const PinEntry& entry) {
  const bool well_formed = is_word(entry.name) && is_word(entry.value) &&
                           std::all_of(entry.marks.begin(), entry.marks.end(), is_word) &&
                           entry.name.front() != '#';
  if (!well_formed) return fail("entrada no válida para " + platform::path_text(path_));

  std::string line = entry.name + " " + entry.value;
  for (const auto& mark : entry.marks) line += " " + mark;

  std::lock_guard lock(changing_);
  auto text = read_text(path_);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string updated;
  bool replaced = false;
  for (auto old : lines(*text)) {
    auto parsed = parse_line(old);
    if (!replaced && parsed && parsed->name == entry.name) {
      updated += line;
      replaced = true;
    } else {
      updated += old;
    }
    updated += '\n';
  }
  if (!replaced) updated += line + "\n";

  return save_private_text(path_, updated);
}

}  // namespace kalondra::identity
