#pragma once
// Frame stamps for the end-to-end benchmark, carried in the picture itself so that the wire
// format stays what the program speaks: a sequence number drawn as 32 black or white blocks in
// the top-left corner, which JPEG at any sensible quality keeps readable.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "capture/frame_source.h"
#include "session/viewer_session.h"

namespace kalondra::bench {

constexpr std::uint32_t kBlock = 16;  // pixels per side of one bit's block
constexpr std::uint32_t kBits = 32;

// Nanoseconds on the system-wide monotonic clock: comparable between processes.
std::int64_t monotonic_ns();

// A desktop-like screen: flat window areas, a title-bar gradient, rows of glyph-like strokes.
capture::RawFrame desktop_frame(std::uint32_t width, std::uint32_t height);

// Frame `sequence` of the moving scene: the desktop, a square that travels across it, and the
// stamp.
void draw_scene(const capture::RawFrame& desktop, std::uint32_t sequence, capture::RawFrame& out);

// The stamp of a decoded picture (3 bytes per pixel), or nothing when it is too small.
std::optional<std::uint32_t> read_stamp(const session::Picture& picture);

// The moving scene as a screen source: always a new image, and one "sequence nanoseconds" line
// per image written to `log` at the moment it is handed over.
class StampedSource final : public capture::FrameSource {
 public:
  StampedSource(std::uint32_t width, std::uint32_t height, std::FILE* log);
  Result<std::optional<capture::RawFrame>> next_frame() override;
  capture::DisplayInfo info() const override;

 private:
  capture::RawFrame desktop_;
  std::uint32_t sequence_ = 0;
  std::FILE* log_;
};

}  // namespace kalondra::bench
