#pragma once
// The options of one run, read once from the command line and never changed afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalondra::main {

// "host:port" of the rendezvous server used when --server is absent (set at build time).
std::string_view default_server();

struct RunConfig {
  std::string server{default_server()};             // --server
  std::optional<std::filesystem::path> identity;    // --identity
  std::optional<std::string> connect;               // --connect
  std::optional<std::string> lookup;                // --lookup
  std::optional<std::filesystem::path> view;        // --view
  std::optional<std::string> password;              // --password
  std::optional<std::filesystem::path> preview_ui;  // --preview-ui
  std::optional<std::uint64_t> wait;                // --wait, whole seconds
  std::uint64_t frames = 0;                         // --frames; 0: no limit
  std::uint32_t fps = 10;                           // --fps, 1 to 60
  std::uint32_t display = 0;                        // --display; 0: the primary display
  std::uint32_t max_width = 1920;                   // --max-width, --full-res (0: native)
  std::uint8_t quality = 75;                        // --quality, 1 to 100
  bool insecure = false;                            // --insecure
  bool displays = false;                            // --displays
  // The host role: --host, or none of --connect, --lookup, --wait and --displays.
  bool host = false;
  bool test_pattern = false;  // --test-pattern
  bool no_window = false;     // --no-window
  bool no_control = false;    // --no-control
};

}  // namespace kalondra::main
