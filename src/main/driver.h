#pragma once
// The network driver: the one task every network run goes through. It loads the identity, reaches
// the rendezvous server and serves the run's event loop.

#include "base/byte_stream.h"
#include "base/error.h"
#include "main/run_config.h"

namespace kalondra::main {

// What the driver shares with the window in window mode.
struct UiLink;

// `ui` is null without a window.
Task<Result<>> run_driver(const RunConfig& config, UiLink* ui = nullptr);

}  // namespace kalondra::main
