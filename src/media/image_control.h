#pragma once
// The image control that two of our own ends agree on (features::kImageControl): the viewer picks
// a quality preset and, on a host with several monitors, which monitor it sees; the host applies
// them within the session and says what is in force.
//
// Records (the plaintext of protected records, like records.h):
//   kind 24, viewer → host: [24][what][value], exactly 3 bytes.
//     what 1: a preset, value 0 "Nítida", 1 "Equilibrada", 2 "Rápida".
//     what 2: a monitor, value its index (from 0) in the list the host sent.
//   kind 25, host → viewer: [25][preset][monitor][count], then `count` monitors, each
//     [width u16 BE][height u16 BE][name length u8][name, UTF-8], and nothing after the last.
//     `monitor` indexes the list (0 when it is empty); at most kMaxOfferedMonitors entries, a
//     name 1 to kMaxMonitorName bytes.
// A host sends kind 25 once before its first frame and again, before the frame that shows it,
// after every change it applied. An end without the feature never sends either kind.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kalondra::media {

inline constexpr std::uint8_t kImageRequestKind = 24;
inline constexpr std::uint8_t kImageStateKind = 25;
inline constexpr std::size_t kMaxOfferedMonitors = 16;
inline constexpr std::size_t kMaxMonitorName = 48;

enum class ImagePreset : std::uint8_t { Sharp = 0, Balanced = 1, Fast = 2 };
inline constexpr std::size_t kPresetCount = 3;
// The viewer's labels, in preset order.
inline constexpr std::array<std::string_view, kPresetCount> kPresetLabels = {
    "Nítida", "Equilibrada", "Rápida"};

struct PresetChoice {
  ImagePreset preset = ImagePreset::Balanced;
  bool operator==(const PresetChoice&) const = default;
};
struct MonitorChoice {
  std::uint8_t index = 0;
  bool operator==(const MonitorChoice&) const = default;
};
using ImageRequest = std::variant<PresetChoice, MonitorChoice>;

std::vector<std::uint8_t> encode_image_request(const ImageRequest& request);
// A kind-24 record checked against a host offering `monitor_count` monitors. Refused
// (ErrorKind::InvalidData): another kind, another length, an unknown `what`, an unknown preset,
// an index of `monitor_count` or more.
Result<ImageRequest> read_image_request(std::span<const std::uint8_t> record,
                                        std::size_t monitor_count);

struct OfferedMonitor {
  std::string name;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const OfferedMonitor&) const = default;
};

struct ImageState {
  ImagePreset preset = ImagePreset::Balanced;
  std::uint8_t monitor = 0;
  std::vector<OfferedMonitor> monitors;
  bool operator==(const ImageState&) const = default;
};

// The state as a kind-25 record; names past kMaxMonitorName bytes are cut at a character's
// start, monitors past kMaxOfferedMonitors left out.
std::vector<std::uint8_t> encode_image_state(const ImageState& state);
// Refused (ErrorKind::InvalidData): another kind, a record cut short or with bytes after the
// last monitor, an unknown preset, too many monitors, a monitor index out of the list, an empty,
// too long or ill-formed name.
Result<ImageState> read_image_state(std::span<const std::uint8_t> record);

// What an encoder uses under a preset, from the host's own settings (--quality, --max-width),
// which "Equilibrada" keeps:
//   "Nítida": JPEG quality at least 90 (no chroma subsampling), the screen's full size; VP9 at
//     the same quality, speed 7, at the measured rate.
//   "Equilibrada": the host's quality and maximum width; VP9 speed 8 at the measured rate.
//   "Rápida": quality at most 50, at most 1280 pixels wide; VP9 speed 9, at most 1.5 Mbit/s.
struct EncoderChoice {
  std::uint8_t quality = 75;
  std::uint32_t max_width = 1920;  // 0: never scale
  int vp9_speed = 8;
  std::uint64_t vp9_max_bits_per_second = 0;  // 0: no cap beyond the measured rate
  bool operator==(const EncoderChoice&) const = default;
};
EncoderChoice encoder_choice(ImagePreset preset, std::uint8_t host_quality,
                             std::uint32_t host_max_width);

// The choice in force, written by the session's side and read by the producer's thread; each
// change gets a new generation, so a reader notices it without comparing every field.
class SharedEncoderChoice {
 public:
  explicit SharedEncoderChoice(EncoderChoice start) : choice_(start) {}
  void set(EncoderChoice choice) {
    std::lock_guard lock(mutex_);
    choice_ = choice;
    ++generation_;
  }
  std::pair<std::uint64_t, EncoderChoice> get() const {
    std::lock_guard lock(mutex_);
    return {generation_, choice_};
  }

 private:
  mutable std::mutex mutex_;
  EncoderChoice choice_;
  std::uint64_t generation_ = 0;
};

}  // namespace kalondra::media
