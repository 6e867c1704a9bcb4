#pragma once
// The run modes the entry dispatches to.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "main/driver.h"
#include "main/run_config.h"

namespace kalondra::main {

// Mode dispatch, first match wins: --preview-ui, --displays, otherwise a network mode.
Result<> run(const RunConfig& config);

// Draws the home screen into a JPEG file, at the scale PREVIEW_ESCALA gives.
Result<> preview_mode(const std::filesystem::path& path);
Result<> preview_mode(const std::filesystem::path& path, float scale,
                      const std::function<void(std::string_view)>& out);

// PREVIEW_ESCALA's value as a scale: 1 when unset, empty or not a number.
float preview_scale(const char* text);

// Lists this machine's displays on the standard output; always succeeds.
Result<> list_display_mode();
Result<> list_display_mode(const std::function<void(std::string_view)>& out);

// Builds the task runtime (one worker per processor) and runs the network driver: on the calling
// thread with --no-window, or beside the window otherwise.
Result<> start_network_mode(const RunConfig& config, DriverHooks hooks = {});

}  // namespace kalondra::main
