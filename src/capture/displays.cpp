#include "capture/displays.h"

#include <charconv>

#include "base/fill.h"
#include "capture/monitors.h"
#include "capture/test_pattern.h"

namespace kalondra::capture {

namespace {

constexpr const char* kNoSuchMonitor = "Failed to find the specified monitor.";

std::optional<std::uint32_t> primary_number(const MonitorList& list) {
  if (!list.primary || *list.primary >= list.monitors.size()) return std::nullopt;
  return list.monitors[*list.primary].device_number;
}

}  // namespace

std::optional<std::uint32_t> device_number_from_name(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\DISPLAY";
  std::string rest;
  rest.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, prefix.size()) == prefix) {
      i += prefix.size();
    } else {
      rest.push_back(name[i++]);
    }
  }
  std::string_view digits = rest;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<DisplayInfo> displays_from(const MonitorList& list) {
  const auto primary = primary_number(list);
  std::vector<DisplayInfo> out;
  out.reserve(list.monitors.size());
  for (std::size_t i = 0; i < list.monitors.size(); ++i) {
    const Monitor& m = list.monitors[i];
    const std::uint32_t number = m.device_number.value_or(static_cast<std::uint32_t>(i + 1));
    out.push_back({number, m.mode_width, m.mode_height, primary && *primary == number});
  }
  return out;
}

Result<ChosenMonitor> choose_monitor(const MonitorList& list, std::uint32_t display) {
  const Monitor* chosen = nullptr;
  if (display == 0) {
    if (!list.primary || *list.primary >= list.monitors.size())
      return fail(fill("no hay pantalla principal: {}", kNoSuchMonitor));
    chosen = &list.monitors[*list.primary];
  } else {
    if (list.monitors.size() < display) return fail(kNoSuchMonitor);
    chosen = &list.monitors[display - 1];
  }
  DisplayInfo info{chosen->device_number.value_or(1), chosen->mode_width, chosen->mode_height,
                   display == 0};
  if (const auto primary = primary_number(list)) info.primary = *primary == info.number;
  return ChosenMonitor{*chosen, info};
}

std::optional<std::size_t> display_position(const std::vector<DisplayInfo>& displays,
                                            std::uint32_t display) {
  if (display == 0) {
    for (std::size_t i = 0; i < displays.size(); ++i)
      if (displays[i].primary) return i;
    return std::nullopt;
  }
  if (display > displays.size()) return std::nullopt;
  return std::size_t{display} - 1;
}

Result<std::vector<DisplayInfo>> list_displays() {
  auto list = platform::enumerate_monitors();
  if (!list) return std::unexpected(std::move(list.error()).context("enumerando pantallas"));
  return displays_from(*list);
}

Result<std::unique_ptr<FrameSource>> open_source(const SourceOptions& options) {
  if (options.test_pattern) return std::make_unique<TestPattern>();
  auto opened = [&]() -> Result<std::unique_ptr<FrameSource>> {
    auto list = platform::enumerate_monitors();
    if (!list) return std::unexpected(platform::enumeration_failure(std::move(list.error())));
    auto chosen = choose_monitor(*list, options.display);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    auto source = platform::start_capture(chosen->monitor, chosen->info);
    if (!source) return std::unexpected(std::move(source.error()).context("iniciando la captura"));
    return source;
  }();
  return with_context(std::move(opened), fill("abriendo la pantalla {}", options.display));
}

std::string display_line(const DisplayInfo& d) {
  return fill("pantalla {} — {}x{}{}", d.number, d.width, d.height,
              d.primary ? " (principal)" : "");
}

std::vector<std::string> display_listing(const Result<std::vector<DisplayInfo>>& displays) {
  if (!displays) return {fill("captura no disponible: {}\n", displays.error().one_line())};
  if (displays->empty()) return {"no se encontró ninguna pantalla\n"};
  std::vector<std::string> lines;
  for (const auto& d : *displays) lines.push_back(display_line(d) + "\n");
  return lines;
}

void print_display_listing(std::ostream& out) {
  for (const auto& line : display_listing(list_displays())) out << line;
  out.flush();
}

Result<PointerSpace> pointer_space(const DisplayInfo& shared) {
  auto list = platform::enumerate_monitors();
  if (!list) return std::unexpected(std::move(list.error()));
  if (list->monitors.empty()) return fail(kNoSuchMonitor);
  const Monitor* found = nullptr;
  if (shared.number != 0) {
    for (const auto& m : list->monitors)
      if (m.device_number == shared.number) {
        found = &m;
        break;
      }
    if (!found && shared.number <= list->monitors.size())
      found = &list->monitors[shared.number - 1];
  }
  if (!found && list->primary && *list->primary < list->monitors.size())
    found = &list->monitors[*list->primary];
  if (!found) found = &list->monitors.front();
  return PointerSpace{found->area, list->desktop};
}

}  // namespace kalondra::capture
