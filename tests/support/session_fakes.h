#pragma once
// Stand-ins for the session tests: a screen source that makes predictable images, an injector
// that records what it is asked to apply, a console that keeps its lines, and the two devices'
// identities.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame_source.h"
#include "identity/identity.h"
#include "input/injector.h"
#include "input/input_event.h"
#include "session/console.h"
#include "session/settings.h"

namespace kalondra::testing {

// Image `index` of a FakeFrameSource: a gradient that shifts with the index, so every image
// differs from the one before and compresses the same way each time. `noisy` images are
// pseudo-random bytes instead, which compress badly.
capture::RawFrame fake_frame(std::uint32_t width, std::uint32_t height, std::uint64_t index,
                             bool noisy = false);

// Hands out fake_frame(0), fake_frame(1), ... on every call; with `fail_after` set it fails
// ("pantalla perdida") once it has handed out that many. Sets `*released` when destroyed.
class FakeFrameSource final : public capture::FrameSource {
 public:
  FakeFrameSource(std::uint32_t width, std::uint32_t height,
                  std::optional<std::uint64_t> fail_after = std::nullopt,
                  std::shared_ptr<bool> released = nullptr, bool noisy = false);
  ~FakeFrameSource() override;

  Result<std::optional<capture::RawFrame>> next_frame() override;
  capture::DisplayInfo info() const override;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<std::uint64_t> fail_after_;
  std::shared_ptr<bool> released_;
  bool noisy_;
  std::uint64_t handed_out_ = 0;
};

// What a RecordingInjector saw, shared with the test.
class InjectionLog {
 public:
  void add(const input::InputEvent& event);
  std::vector<input::InputEvent> events() const;
  std::size_t size() const;
  // Waits until at least `count` events arrived or `limit` passed; true when they arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

  std::atomic<int> injectors_made{0};  // counted by the test's factory

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<input::InputEvent> events_;
};

class RecordingInjector final : public input::Injector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectionLog> log) : log_(std::move(log)) {}
  Result<> inject_event(const input::InputEvent& event) override;

 private:
  std::shared_ptr<InjectionLog> log_;
};

// Keeps every line written to either stream; safe from several threads.
class ConsoleRecorder {
 public:
  session::Console console();
  std::string out() const;
  std::string err() const;

 private:
  struct Lines {
    std::mutex mutex;
    std::string out;
    std::string err;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// `console` without the line of the session's verification code, which differs from one session
// to the next; a console that holds no such line fails the test.
std::string without_code_line(const std::string& console);

// A streaming host's console without its code line and without the lines that tell who watches
// since when and when that ended (their times differ from one run to the next); a console without
// the start line fails the test.
std::string without_watch_lines(const std::string& console);

// A new empty folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fixed, distinct identities for the two ends, and their public keys as the server sends them.
std::shared_ptr<const identity::DeviceIdentity> host_identity();
std::shared_ptr<const identity::DeviceIdentity> viewer_identity();
std::string public_key_text(const identity::DeviceIdentity& identity);

// The settings of the two ends of one meeting between those identities under `ticket`, the
// features common to both.
session::HostSettings host_settings(std::string viewer_id, session::Screen screen,
                                    std::string password, bool control, std::uint32_t fps,
                                    std::uint32_t max_width, std::uint8_t quality,
                                    std::string ticket = "boleto-1",
                                    features::Agreement features = {});
session::ViewerSettings viewer_settings(std::string password,
                                        std::optional<std::filesystem::path> frames_folder,
                                        std::uint64_t frame_limit, std::string ticket = "boleto-1",
                                        features::Agreement features = {});

}  // namespace kalondra::testing
