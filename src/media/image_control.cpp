#include "media/image_control.h"

#include <algorithm>
#include <string_view>

#include "base/fill.h"
#include "base/utf8.h"

namespace kalondra::media {

namespace {

constexpr std::uint8_t kWhatPreset = 1;
constexpr std::uint8_t kWhatMonitor = 2;
constexpr std::size_t kRequestSize = 3;
constexpr std::size_t kStateHeaderSize = 4;

constexpr std::uint8_t kSharpMinQuality = 90;
constexpr std::uint8_t kFastMaxQuality = 50;
constexpr std::uint32_t kFastMaxWidth = 1280;
constexpr std::uint64_t kFastMaxBitsPerSecond = 1'500'000;

std::unexpected<Error> invalid(std::string text) {
  return std::unexpected(Error(std::move(text), ErrorKind::InvalidData));
}

bool known_preset(std::uint8_t value) { return value < kPresetCount; }

bool well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool cut = false;
    const std::size_t length = utf8_sequence_at(text, i, cp, cut);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `name` cut to at most `limit` bytes, at the start of a character.
std::string_view cut_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::vector<std::uint8_t> encode_image_request(const ImageRequest& request) {
  if (const auto* preset = std::get_if<PresetChoice>(&request)) {
    return {kImageRequestKind, kWhatPreset, static_cast<std::uint8_t>(preset->preset)};
  }
  return {kImageRequestKind, kWhatMonitor, std::get<MonitorChoice>(request).index};
}

Result<ImageRequest> read_image_request(std::span<const std::uint8_t> record,
                                        std::size_t monitor_count) {
  if (record.empty() || record[0] != kImageRequestKind)
    return invalid("no es una petición de imagen");
  if (record.size() != kRequestSize)
    return invalid(fill("petición de imagen de {} bytes", record.size()));
  const std::uint8_t value = record[2];
  switch (record[1]) {
    case kWhatPreset:
      if (!known_preset(value)) return invalid(fill("ajuste de imagen desconocido: {}", value));
      return PresetChoice{static_cast<ImagePreset>(value)};
    case kWhatMonitor:
      if (value >= monitor_count) {
        return invalid(fill("no hay pantalla {}: el equipo ofrece {}", value, monitor_count));
      }
      return MonitorChoice{value};
    default:
      return invalid(fill("petición de imagen desconocida: {}", record[1]));
  }
}

std::vector<std::uint8_t> encode_image_state(const ImageState& state) {
  const std::size_t count = std::min(state.monitors.size(), kMaxOfferedMonitors);
  std::vector<std::uint8_t> out = {kImageStateKind, static_cast<std::uint8_t>(state.preset),
                                   state.monitor, static_cast<std::uint8_t>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const OfferedMonitor& m = state.monitors[i];
    put_u16(out, m.width);
    put_u16(out, m.height);
    const std::string_view name = cut_name(m.name, kMaxMonitorName);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

Result<ImageState> read_image_state(std::span<const std::uint8_t> record) {
  if (record.empty() || record[0] != kImageStateKind) return invalid("no es un estado de imagen");
  if (record.size() < kStateHeaderSize) return invalid("estado de imagen demasiado corto");
  ImageState state;
  if (!known_preset(record[1])) return invalid(fill("ajuste de imagen desconocido: {}", record[1]));
  state.preset = static_cast<ImagePreset>(record[1]);
  state.monitor = record[2];
  const std::size_t count = record[3];
  if (count > kMaxOfferedMonitors) return invalid(fill("demasiadas pantallas: {}", count));
  if (count == 0 ? state.monitor != 0 : state.monitor >= count) {
    return invalid(fill("la pantalla en uso {} no está en la lista de {}", state.monitor, count));
  }
  std::size_t at = kStateHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (record.size() - at < 5) return invalid("estado de imagen cortado");
    OfferedMonitor m;
    m.width = static_cast<std::uint16_t>(record[at] << 8 | record[at + 1]);
    m.height = static_cast<std::uint16_t>(record[at + 2] << 8 | record[at + 3]);
    const std::size_t length = record[at + 4];
    at += 5;
    if (length == 0 || length > kMaxMonitorName)
      return invalid(fill("nombre de pantalla de {} bytes", length));
    if (record.size() - at < length) return invalid("estado de imagen cortado");
    m.name.assign(reinterpret_cast<const char*>(record.data() + at), length);
    at += length;
    if (!well_formed(m.name)) return invalid("nombre de pantalla que no es UTF-8");
    state.monitors.push_back(std::move(m));
  }
  if (at != record.size()) return invalid("bytes de más tras el estado de imagen");
  return state;
}

EncoderChoice encoder_choice(ImagePreset preset, std::uint8_t host_quality,
                             std::uint32_t host_max_width) {
  EncoderChoice choice;
  choice.quality = host_quality;
  choice.max_width = host_max_width;
  switch (preset) {
    case ImagePreset::Sharp:
      choice.quality = std::max(host_quality, kSharpMinQuality);
      choice.max_width = 0;
      choice.vp9_speed = 7;
      break;
    case ImagePreset::Balanced:
      break;
    case ImagePreset::Fast:
      choice.quality = std::min(host_quality, kFastMaxQuality);
      choice.max_width =
          host_max_width == 0 ? kFastMaxWidth : std::min(host_max_width, kFastMaxWidth);
      choice.vp9_speed = 9;
      choice.vp9_max_bits_per_second = kFastMaxBitsPerSecond;
      break;
  }
  return choice;
}

}  // namespace kalondra::media
