#pragma once
// The host's half of the image control (media/image_control.h): the viewer's requests are read
// on the session's reader task, checked and kept; the producer's thread applies them before it
// takes its next image. A preset changes the encoder's settings (media::SharedEncoderChoice) and
// shows the last image again at once; a monitor re-opens capture on that monitor, and the stream
// goes on at its size (each JPEG frame carries its own size; the VP9 encoder starts a keyframe at
// a new size). The session sends the state record before the frame that shows a change.
//
// Everything runs on threads that exist anyway: the capture of a monitor left behind is stopped
// on the producer's thread when the new one is in force, and the source wrapper ends with the
// producer as any source does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "capture/frame_source.h"
#include "input/injector.h"
#include "media/image_control.h"
#include "session/console.h"

namespace kalondra::session {

using MonitorOpener =
    std::function<Result<std::unique_ptr<capture::FrameSource>>(std::size_t index)>;

struct ImageControlSetup {
  // What the viewer may pick from, in order; empty (or no opener): only the presets.
  std::vector<capture::DisplayInfo> monitors;
  std::size_t monitor = 0;  // the index of the one in force at the start
  MonitorOpener open_monitor;
  // The host's own settings, which "Equilibrada" keeps.
  std::uint8_t quality = 75;
  std::uint32_t max_width = 1920;
  LineSink out;  // one line per change applied
  LineSink err;  // one line per request ignored, and per change that could not be made
  // Two changes closer than this: the later one is ignored.
  std::chrono::steady_clock::duration min_gap = std::chrono::milliseconds(500);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Shared by the session task, its reader task and the producer's thread; thread-safe.
class ImageControl : public std::enable_shared_from_this<ImageControl> {
 public:
  explicit ImageControl(ImageControlSetup setup);

  // The state record of what is in force.
  std::vector<std::uint8_t> state_record() const;
  // The state record once after each change the producer applied since the last call.
  std::optional<std::vector<std::uint8_t>> take_changed_state();

  // A kind-24 record from the viewer. Ignored, with one line on `err`: a record that does not
  // read, an index out of the list, a change within `min_gap` of the last one (one line until a
  // change is accepted again). Asking for what is in force or already asked changes nothing.
  void on_request(std::span<const std::uint8_t> record);

  std::shared_ptr<media::SharedEncoderChoice> encoder() const { return encoder_; }
  // Wakes the producer when a change waits (the queue's waker).
  void set_waker(std::function<void()> waker);
  // Called on the producer's thread with the new monitor's description once it is in force.
  void set_monitor_listener(std::function<void(const capture::DisplayInfo&)> listener);

  // The producer's source: `first` (the monitor in force) until a change.
  std::unique_ptr<capture::FrameSource> wrap_source(std::unique_ptr<capture::FrameSource> first);

 private:
  class Source;
  struct Pending {
    std::optional<media::ImagePreset> preset;
    std::optional<std::size_t> monitor;
  };
  Pending take_pending();
  void preset_applied(media::ImagePreset preset);
  void monitor_applied(std::size_t index, const capture::DisplayInfo& info);
  void report(const std::string& line) const;

  const ImageControlSetup setup_;
  const std::shared_ptr<media::SharedEncoderChoice> encoder_;
  mutable std::mutex mutex_;
  media::ImagePreset preset_ = media::ImagePreset::Balanced;
  std::size_t monitor_;
  Pending pending_;
  bool changed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_change_;
  bool gap_reported_ = false;
  std::function<void()> waker_;
  std::function<void(const capture::DisplayInfo&)> monitor_listener_;
};

// An injector whose pointer follows the monitor shown: after retarget() the next event makes a
// new one for that monitor (on the injector's thread), keeping the old one when that fails.
class RetargetingInjector final : public input::Injector {
 public:
  using Factory =
      std::function<Result<std::unique_ptr<input::Injector>>(const capture::DisplayInfo&)>;
  RetargetingInjector(std::unique_ptr<input::Injector> first, Factory make, LineSink err);

  // From any thread, while the injector lives: the handle to call retarget() through.
  struct Target {
    std::mutex mutex;
    std::optional<capture::DisplayInfo> next;
    void retarget(const capture::DisplayInfo& info) {
      std::lock_guard lock(mutex);
      next = info;
    }
  };
  std::shared_ptr<Target> target() const { return target_; }

  Result<> inject_event(const input::InputEvent& event) override;

 private:
  std::unique_ptr<input::Injector> current_;
  Factory make_;
  LineSink err_;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

}  // namespace kalondra::session
