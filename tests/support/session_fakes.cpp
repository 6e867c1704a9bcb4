#include "support/session_fakes.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>

#include "base/base64.h"

namespace kalondra::testing {

std::string without_code_line(const std::string& console) {
  static const std::regex line(
      "código de verificación: [0-9]{3} [0-9]{3} \\(el otro equipo debe mostrar el mismo\\)\n");
  std::smatch found;
  if (!std::regex_search(console, found, line)) {
    ADD_FAILURE() << "no verification code in:\n" << console;
    return console;
  }
  return found.prefix().str() + found.suffix().str();
}

std::string without_watch_lines(const std::string& console) {
  static const std::regex started(
      "sesión con [^\n]* desde las [0-9]{2}:[0-9]{2} \\((puede controlar|solo mira)\\)\n");
  static const std::regex ended(
      "sesión con [^\n]* terminada a las [0-9]{2}:[0-9]{2} \\([^\n]*\\)\n");
  std::string rest = without_code_line(console);
  std::smatch found;
  if (!std::regex_search(rest, found, started)) {
    ADD_FAILURE() << "no start of the session in:\n" << console;
    return rest;
  }
  rest = found.prefix().str() + found.suffix().str();
  if (std::regex_search(rest, found, ended)) rest = found.prefix().str() + found.suffix().str();
  return rest;
}

capture::RawFrame fake_frame(std::uint32_t width, std::uint32_t height, std::uint64_t index,
                             bool noisy) {
  capture::RawFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = std::size_t{width} * 4;
  frame.pixels.resize(frame.stride * height);
  if (noisy) {
    std::uint64_t state = index * 0x9E3779B97F4A7C15u + 1;
    for (auto& byte : frame.pixels) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<std::uint8_t>(state);
    }
    return frame;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = frame.pixels.data() + y * frame.stride + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(x * 4 + index * 16);
      p[1] = static_cast<std::uint8_t>(y * 4);
      p[2] = static_cast<std::uint8_t>((x + y) * 2 + index * 40);
      p[3] = 255;
    }
  }
  return frame;
}

FakeFrameSource::FakeFrameSource(std::uint32_t width, std::uint32_t height,
                                 std::optional<std::uint64_t> fail_after,
                                 std::shared_ptr<bool> released, bool noisy)
    : width_(width),
      height_(height),
      fail_after_(fail_after),
      released_(std::move(released)),
      noisy_(noisy) {}

FakeFrameSource::~FakeFrameSource() {
  if (released_) *released_ = true;
}

Result<std::optional<capture::RawFrame>> FakeFrameSource::next_frame() {
  if (fail_after_ && handed_out_ >= *fail_after_) return fail("pantalla perdida", ErrorKind::Io);
  return fake_frame(width_, height_, handed_out_++, noisy_);
}

capture::DisplayInfo FakeFrameSource::info() const { return {0, width_, height_, true}; }

void InjectionLog::add(const input::InputEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  changed_.notify_all();
}

std::vector<input::InputEvent> InjectionLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t InjectionLog::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool InjectionLog::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

Result<> RecordingInjector::inject_event(const input::InputEvent& event) {
  log_->add(event);
  return {};
}

session::Console ConsoleRecorder::console() {
  auto lines = lines_;
  return session::Console{
      [lines](std::string_view text) {
        std::lock_guard lock(lines->mutex);
        lines->out.append(text);
      },
      [lines](std::string_view text) {
        std::lock_guard lock(lines->mutex);
        lines->err.append(text);
      },
  };
}

std::string ConsoleRecorder::out() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->out;
}

std::string ConsoleRecorder::err() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->err;
}

ScratchFolder::ScratchFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("kalondra-prueba-" + std::to_string(random()) + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no scratch folder");
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::shared_ptr<const identity::DeviceIdentity> identity_from(std::uint8_t fill_byte) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill_byte);
  return std::make_shared<const identity::DeviceIdentity>(
      identity::DeviceIdentity::from_seed(seed));
}
}  // namespace

std::shared_ptr<const identity::DeviceIdentity> host_identity() { return identity_from(0x11); }
std::shared_ptr<const identity::DeviceIdentity> viewer_identity() { return identity_from(0x22); }

std::string public_key_text(const identity::DeviceIdentity& identity) {
  return base64::encode(identity.public_key());
}

session::HostSettings host_settings(std::string viewer_id, session::Screen screen,
                                    std::string password, bool control, std::uint32_t fps,
                                    std::uint32_t max_width, std::uint8_t quality,
                                    std::string ticket, features::Agreement features) {
  session::HostSettings s;
  s.identity = host_identity();
  s.ticket = std::move(ticket);
  s.peer_key = public_key_text(*viewer_identity());
  s.peer_id = std::move(viewer_id);
  s.features = std::move(features);
  s.password = std::move(password);
  s.screen = std::move(screen);
  s.control_allowed = control;
  s.fps = fps;
  s.max_width = max_width;
  s.quality = quality;
  return s;
}

session::ViewerSettings viewer_settings(std::string password,
                                        std::optional<std::filesystem::path> frames_folder,
                                        std::uint64_t frame_limit, std::string ticket,
                                        features::Agreement features) {
  session::ViewerSettings s;
  s.identity = viewer_identity();
  s.ticket = std::move(ticket);
  s.peer_key = public_key_text(*host_identity());
  s.peer_id = "anfitrión";
  s.features = std::move(features);
  s.password = std::move(password);
  s.frames_folder = std::move(frames_folder);
  s.frame_limit = frame_limit;
  return s;
}

}  // namespace kalondra::testing
