#include "session/image_control_host.h"

#include <algorithm>

#include "base/fill.h"
#include "capture/displays.h"

namespace kalondra::session {

namespace {

std::uint16_t side(std::uint32_t pixels) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(pixels, 0xFFFF));
}

std::string monitor_name(const capture::DisplayInfo& info) {
  return fill("Pantalla {}{}", info.number, info.primary ? " (principal)" : "");
}

}  // namespace

// The producer's source: applies what waits before each image, and keeps the last image's
// buffer (instead of handing it back at once) to show it again under a new preset. Used on the
// producer's thread only.
class ImageControl::Source final : public capture::FrameSource {
 public:
  Source(std::shared_ptr<ImageControl> control, std::unique_ptr<capture::FrameSource> first)
      : control_(std::move(control)), inner_(std::move(first)) {}
  ~Source() override {
    if (listening_) inner_->set_frame_listener({});
  }

  Result<std::optional<capture::RawFrame>> next_frame() override {
    const Pending pending = control_->take_pending();
    bool switched = false;
    if (pending.monitor) switched = switch_to(*pending.monitor);
    if (pending.preset) {
      control_->preset_applied(*pending.preset);
      // The change shows at once, also on a screen that stays still.
      if (kept_ && !switched) {
        capture::RawFrame again = std::move(*kept_);
        kept_.reset();
        handed_out_ = Geometry{again.stride, again.width, again.height};
        return std::optional<capture::RawFrame>(std::move(again));
      }
    }
    auto next = inner_->next_frame();
    if (next && *next) handed_out_ = Geometry{(*next)->stride, (*next)->width, (*next)->height};
    return next;
  }

  capture::DisplayInfo info() const override { return inner_->info(); }

  bool set_frame_listener(std::function<void()> listener) override {
    listener_ = listener;
    const bool accepted = inner_->set_frame_listener(std::move(listener));
    listening_ = accepted && listener_;
    return accepted;
  }

  void give_back(std::vector<std::uint8_t> pixels) override {
    if (!handed_out_) {
      inner_->give_back(std::move(pixels));
      return;
    }
    if (kept_) inner_->give_back(std::move(kept_->pixels));
    kept_ = capture::RawFrame{std::move(pixels), handed_out_->stride, handed_out_->width,
                              handed_out_->height};
    handed_out_.reset();
  }

 private:
  struct Geometry {
    std::size_t stride;
    std::uint32_t width, height;
  };

  // True once monitor `index` is in force.
  bool switch_to(std::size_t index) {
    auto opened = control_->setup_.open_monitor(index);
    if (!opened) {
      control_->report(
          fill("no se pudo cambiar a la pantalla {}: {}\n", index + 1, opened.error().one_line()));
      return false;
    }
    // The producer waits for a signal from a source that gives them: the new one must too.
    if (listening_ && !(*opened)->set_frame_listener(listener_)) {
      control_->report(fill(
          "la pantalla {} no avisa de sus cambios como la anterior; se sigue con la anterior\n",
          index + 1));
      return false;
    }
    if (listening_) inner_->set_frame_listener({});
    // The old capture stops here, before the new one delivers its first image.
    inner_ = std::move(*opened);
    kept_.reset();
    handed_out_.reset();
    control_->monitor_applied(index, inner_->info());
    return true;
  }

  const std::shared_ptr<ImageControl> control_;
  std::unique_ptr<capture::FrameSource> inner_;
  std::function<void()> listener_;
  bool listening_ = false;
  std::optional<Geometry> handed_out_;  // of the image handed out last, until given back
  std::optional<capture::RawFrame> kept_;
};

ImageControl::ImageControl(ImageControlSetup setup)
    : setup_(std::move(setup)),
      encoder_(std::make_shared<media::SharedEncoderChoice>(
          media::encoder_choice(media::ImagePreset::Balanced, setup_.quality, setup_.max_width))),
      monitor_(setup_.monitor) {}

std::vector<std::uint8_t> ImageControl::state_record() const {
  media::ImageState state;
  std::lock_guard lock(mutex_);
  state.preset = preset_;
  if (setup_.open_monitor && monitor_ < setup_.monitors.size()) {
    state.monitor = static_cast<std::uint8_t>(monitor_);
    const std::size_t count = std::min(setup_.monitors.size(), media::kMaxOfferedMonitors);
    for (std::size_t i = 0; i < count; ++i) {
      const capture::DisplayInfo& m = setup_.monitors[i];
      state.monitors.push_back({monitor_name(m), side(m.width), side(m.height)});
    }
  }
  return media::encode_image_state(state);
}

std::optional<std::vector<std::uint8_t>> ImageControl::take_changed_state() {
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(changed_, false)) return std::nullopt;
  }
  return state_record();
}

void ImageControl::on_request(std::span<const std::uint8_t> record) {
  std::size_t offered = 0;
  if (setup_.open_monitor && setup_.monitor < setup_.monitors.size())
    offered = std::min(setup_.monitors.size(), media::kMaxOfferedMonitors);
  auto request = media::read_image_request(record, offered);
  if (!request) {
    report(fill("petición de imagen ignorada: {}\n", request.error().one_line()));
    return;
  }
  bool too_soon = false;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    const auto* preset = std::get_if<media::PresetChoice>(&*request);
    const auto* monitor = std::get_if<media::MonitorChoice>(&*request);
    if (preset && pending_.preset.value_or(preset_) == preset->preset) return;
    if (monitor && pending_.monitor.value_or(monitor_) == monitor->index) return;
    const auto now = setup_.now();
    if (last_change_ && now - *last_change_ < setup_.min_gap) {
      if (std::exchange(gap_reported_, true)) return;
      too_soon = true;
    } else {
      last_change_ = now;
      gap_reported_ = false;
      if (preset) pending_.preset = preset->preset;
      if (monitor) pending_.monitor = monitor->index;
      wake = waker_;
    }
  }
  if (too_soon) {
    report("petición de imagen ignorada: cambios demasiado seguidos\n");
    return;
  }
  if (wake) wake();
}

void ImageControl::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void ImageControl::set_monitor_listener(std::function<void(const capture::DisplayInfo&)> listener) {
  std::lock_guard lock(mutex_);
  monitor_listener_ = std::move(listener);
}

std::unique_ptr<capture::FrameSource> ImageControl::wrap_source(
    std::unique_ptr<capture::FrameSource> first) {
  return std::make_unique<Source>(shared_from_this(), std::move(first));
}

ImageControl::Pending ImageControl::take_pending() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, Pending{});
}

void ImageControl::preset_applied(media::ImagePreset preset) {
  encoder_->set(media::encoder_choice(preset, setup_.quality, setup_.max_width));
  if (setup_.out) {
    setup_.out(fill("el otro equipo elige la imagen «{}»\n",
                    media::kPresetLabels[static_cast<std::size_t>(preset)]));
  }
  std::lock_guard lock(mutex_);
  preset_ = preset;
  changed_ = true;
}

void ImageControl::monitor_applied(std::size_t index, const capture::DisplayInfo& info) {
  std::function<void(const capture::DisplayInfo&)> listener;
  {
    std::lock_guard lock(mutex_);
    monitor_ = index;
    changed_ = true;
    listener = monitor_listener_;
  }
  if (setup_.out)
    setup_.out(fill("el otro equipo pasa a ver la {}\n", capture::display_line(info)));
  if (listener) listener(info);
}

void ImageControl::report(const std::string& line) const {
  if (setup_.err) setup_.err(line);
}

RetargetingInjector::RetargetingInjector(std::unique_ptr<input::Injector> first, Factory make,
                                         LineSink err)
    : current_(std::move(first)), make_(std::move(make)), err_(std::move(err)) {}

Result<> RetargetingInjector::inject_event(const input::InputEvent& event) {
  std::optional<capture::DisplayInfo> next;
  {
    std::lock_guard lock(target_->mutex);
    next = std::exchange(target_->next, std::nullopt);
  }
  if (next && make_) {
    auto made = make_(*next);
    if (made) {
      current_ = std::move(*made);
    } else if (err_) {
      err_(fill("el control remoto sigue en la pantalla anterior: {}\n", made.error().one_line()));
    }
  }
  return current_->inject_event(event);
}

}  // namespace kalondra::session
