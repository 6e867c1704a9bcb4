#pragma once
// What the driver hands a session, one record per role with the same fields in the same order
// first: who is at the other end and how the two meet, then what this role does on its own.
//
// Inside a coroutine, pass a named record (std::move(settings)), never a temporary, to a
// session that is awaited in the same expression: GCC 12 copies such a temporary into the
// caller's frame bytewise, and its strings then point at memory they do not own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/frame_source.h"
#include "features/features.h"
#include "identity/identity.h"
#include "identity/pins.h"
#include "identity/recent.h"

namespace kalondra::session {

// The source opened for a host session, or the text of the error that kept it from opening.
using Screen = std::variant<std::unique_ptr<capture::FrameSource>, std::string>;

struct HostSettings {
  std::shared_ptr<const identity::DeviceIdentity> identity;
  std::string ticket;    // the server's, for the relay and the handshake
  std::string peer_key;  // the viewer's identity key as the server announced it (base64)
  std::string peer_id;   // the viewer's ID as the server announced it; may be empty
  features::Agreement features;
  std::string password;  // the one the viewer must give
  // The viewers let in before, to notice one that comes back with another key; null: none kept.
  std::shared_ptr<identity::PinFile> known_viewers;
  // The host's own.
  Screen screen;
  bool control_allowed = true;
  std::uint32_t fps = 10;
  std::uint32_t max_width = 1920;  // 0: never scale
  std::uint8_t quality = 75;
  // With the image control agreed: the monitors the viewer may switch between, in the order
  // --display counts them from 1, the index of the one `screen` shows, and how to open one by
  // its index. No opener: the viewer picks only the quality.
  std::vector<capture::DisplayInfo> monitors;
  std::size_t monitor = 0;
  std::function<Result<std::unique_ptr<capture::FrameSource>>(std::size_t index)> open_monitor;
};

struct ViewerSettings {
  std::shared_ptr<const identity::DeviceIdentity> identity;
  std::string ticket;
  std::string peer_key;  // the host's identity key as the server announced it (base64)
  std::string peer_id;   // the host's ID
  features::Agreement features;
  std::string password;  // the one this end gives
  // The hosts viewed before (session/known_peers.h); null: none kept.
  std::shared_ptr<identity::PinFile> known_hosts;
  // The devices connected to last (identity/recent.h): the host's ID goes first once it let
  // this end in; null: none kept.
  std::shared_ptr<identity::RecentDevices> recent_devices;
  // The viewer's own.
  std::optional<std::filesystem::path> frames_folder;  // --view
  std::uint64_t frame_limit = 0;                       // --frames; 0 for no limit
};

}  // namespace kalondra::session
